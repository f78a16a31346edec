// The scripted handshake that opens every coordinator connection: an ordered list of phrases that
// both ends walk, each end sending, awaiting or skipping a phrase by its own role and the role it
// believes the other end has. Caller::negotiate runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

// What a phrase is about.
enum Subject : int { kVersion = 1, kType = 2, kConfID = 3, kName = 4 };

struct Phrase {
  int kind = 0;  // 0 a phrase, 1 the end marker
  int from = 0;  // Role that sends it
  int to = 0;    // Role that receives it
  int subject = 0;
  std::string label;  // fixed text that starts the phrase on the wire
  double timeout_ms = 500.0;

  // The label immediately followed by value.
  std::string compose(const std::string& value) const;
  // The value of a received text: what follows the label, or "" when the text does not begin
  // with it.
  std::string strip(const std::string& text) const;
};

// The phrases of one protocol version and script number; only 1.2 with script 1 has any.
class PhraseScript {
 public:
  PhraseScript(double version, int script);
  // The phrase under the cursor, advancing it; the end marker (kind 1) once the list is done.
  const Phrase& next();

 private:
  std::vector<Phrase> m_phrases;
  size_t m_cursor = 0;
  Phrase m_end;
};

// The protocol version announced and expected.
constexpr const char* kProtocolVersion = "1.2";
