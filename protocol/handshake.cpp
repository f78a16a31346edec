// The scripted handshake: the phrase table of protocol 1.2 and Caller::negotiate.
#include "protocol/handshake.h"

#include <cstdlib>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "protocol/caller.h"
#include "protocol/globals.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.handshake");

std::string Phrase::compose(const std::string& value) const { return label + value; }

std::string Phrase::strip(const std::string& text) const {
  // When text is shorter than the label or starts differently, the comparison fails and "" comes
  // back. With the label "HBQ Sender " the text "HBQ Sender 1.2" yields "1.2".
  return text.compare(0, label.size(), label) == 0 ? text.substr(label.size()) : std::string();
}

PhraseScript::PhraseScript(double version, int script) {
  // The end marker is set before the version check, so an unsupported version or script leaves an
  // empty list. negotiate then gets the marker at once and returns 1.
  m_end.kind = 1;
  if (version != 1.2 || script != 1) return;
  // Both ends walk this list in the same order. Each end sends, awaits or skips every entry by
  // roles alone.
  m_phrases = {
      {0, kCoordinator, kAnyCaller, kVersion, "HBQ Coordinator ", 500.0},
      {0, kAnyCaller, kCoordinator, kType, "HBQ Caller is ", 500.0},
      {0, kRemoteseat, kCoordinator, kVersion, "HBQ Remoteseat ", 500.0},
      {0, kSender, kCoordinator, kVersion, "HBQ Sender ", 500.0},
      {0, kRemoteseat, kCoordinator, kName, "From Remoteseat name ", 500.0},
      {0, kRemoteseat, kCoordinator, kConfID, "From Remoteseat join ", 500.0},
      {0, kSender, kCoordinator, kConfID, "From Sender join ", 500.0},
  };
}

const Phrase& PhraseScript::next() {
  return m_cursor < m_phrases.size() ? m_phrases[m_cursor++] : m_end;
}

int Caller::negotiate(int script, int iAm, int itIs) {
  // The version comes from the same string the table is keyed on, so the 1.2 check in PhraseScript
  // passes here.
  m_version = std::strtod(kProtocolVersion, nullptr);
  PhraseScript phrases(m_version, script);
  // Phrases addressed from or to kAnyCaller concern only the sender and remoteseat ends.
  const bool caller_side = iAm == kSender || iAm == kRemoteseat;
  // One limit for the whole handshake, not one per phrase, so trickling phrases gains nothing.
  const int64_t give_up_at =
      zyk::platform::monotonic_ticks() + int64_t{limits().handshake_ms} * 1000000;
  while (true) {
    const Phrase& phrase = phrases.next();
    if (phrase.kind == 1) return 1;
    vlog.trace(" phrase %p, %s\n", static_cast<const void*>(&phrase), phrase.label.c_str());
    vlog.trace("iAm %d, from %d, itIs %d, to %d\n", iAm, phrase.from, itIs, phrase.to);
    // Waiting is tested only when this end does not send. For a sender talking to the coordinator:
    // phrase 1 is awaited, phrase 2 sends "HBQ Caller is Sender", phrase 3 is skipped and phrase 4
    // sends "HBQ Sender 1.2".
    const bool sends = (iAm == phrase.from && itIs == phrase.to) ||
                       (phrase.from == kAnyCaller && itIs == phrase.to && caller_side);
    const bool waits = !sends && ((itIs == phrase.from && iAm == phrase.to) ||
                                  (phrase.to == kAnyCaller && itIs == phrase.from && caller_side));
    if (sends) {
      std::string value;
      switch (phrase.subject) {
        case kVersion:
          value = kProtocolVersion;
          break;
        case kType:
          // Any role other than sender or remoteseat announces "whatever".
          value = iAm == kSender ? "Sender" : iAm == kRemoteseat ? "Remoteseat" : "whatever";
          break;
        case kConfID:
          value = conf_id();
          break;
        case kName:
          value = nickname();
          break;
      }
      std::string message = phrase.compose(value);
      vlog.trace("send triggered: %s\n", zyk::rdv::printable(message).c_str());
      send(message);
    } else if (waits) {
      vlog.trace("receive invoked\n");
      g_logmsg.line(" listener awaiting message ", phrase.label);
      std::string message;
      // Each receive is bounded by both the phrase timeout and what remains of the overall limit.
      // An exhausted limit or a failed receive ends the handshake with 0.
      const int64_t left_ns = give_up_at - zyk::platform::monotonic_ticks();
      if (left_ns <= 0 ||
          !receive_until(message, phrase.timeout_ms, static_cast<long>(left_ns / 1000000)))
        return 0;
      vlog.trace("listener got %s\n", zyk::rdv::printable(message).c_str());
      g_logmsg.line(" listener got message ", message);
      // A message that does not start with the label gives "", which then sets an empty nickname
      // or conference ID.
      const std::string value = phrase.strip(message);
      switch (phrase.subject) {
        case kVersion:
          vlog.trace(" version %s\n", zyk::rdv::printable(value).c_str());
          break;
        case kType:
          vlog.trace(" caller type %s\n", zyk::rdv::printable(value).c_str());
          // Only the two known types change itIs, and with it which later phrases this end takes
          // part in. Any other value leaves both itIs and m_role unchanged.
          if (value == "Remoteseat") itIs = kRemoteseat;
          if (value == "Sender") itIs = kSender;
          if (value == "Remoteseat" || value == "Sender") m_role.store(itIs);
          break;
        case kName:
          vlog.trace(" nickname %s\n", zyk::rdv::printable(value).c_str());
          set_nickname(value);
          break;
        case kConfID:
          vlog.trace(" confid %s\n", zyk::rdv::printable(value).c_str());
          set_conf_id(value);
          break;
      }
    } else {
      vlog.trace("listener has no involvement in %s\n", phrase.label.c_str());
      g_logmsg.line(" listener has no involvement in phrase ", phrase.label);
    }
  }
}
