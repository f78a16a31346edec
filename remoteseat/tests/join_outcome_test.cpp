// The line remoteseat ends with when no session came about: one for each way a join ends
// unpaired, and none once paired.
#include <gtest/gtest.h>

#include <string>

#include "protocol/viewer/joinwire.h"
#include "remoteseat/join_outcome.h"

using namespace remoteseat;

namespace {

// Every case leaves paired false, so the line depends only on returned, result and progress.
TEST(JoinOutcome, EachWayAJoinEndsUnpairedIsToldAsWhatHappened) {
  struct {
    const char* what;
    bool returned;
    int result;
    int progress;
    const char* line;
  } cases[] = {
      {"stopped before any coordinator answered", false, 0, JOINWIRE_AT_CONNECTING,
       "remoteseat: no session: no coordinator reached on host example.net port 40123\n"},
      {"stopped while the coordinator kept it waiting", false, 0, JOINWIRE_AT_WAITING,
       "remoteseat: no session: stopped while waiting for a sender of conference conf-7\n"},
      {"keys did not match, coordinator still talking", false, 0, JOINWIRE_AT_KEYS_DIFFER,
       "remoteseat: no session: the keys did not match (this viewer's conference key is not "
       "the sender's)\n"},
      {"keys did not match, join returned", true, JOINWIRE_DONE, JOINWIRE_AT_KEYS_DIFFER,
       "remoteseat: no session: the keys did not match (this viewer's conference key is not "
       "the sender's)\n"},
      {"no sender came before the coordinator let go", true, JOINWIRE_NO_SENDER,
       JOINWIRE_AT_WAITING,
       "remoteseat: no session: no sender of this conference came before the coordinator "
       "stopped keeping this viewer waiting\n"},
      {"the coordinator paired nothing", true, JOINWIRE_DONE, JOINWIRE_AT_WAITING,
       "remoteseat: no session: the coordinator paired this viewer with no sender (a wrong "
       "conference or host; see the messages above)\n"},
      {"paired", true, JOINWIRE_DONE, JOINWIRE_AT_PAIRED, ""},
  };
  // Host, port and conference are the same in every case; each expected line uses at most one of
  // them.
  for (const auto& c : cases) {
    join_outcome o;
    o.returned = c.returned;
    o.result = c.result;
    o.progress = c.progress;
    // The host and port appear only in the line for the connecting stage, as "example.net port
    // 40123".
    o.host = "example.net";
    o.port = 40123;
    o.conference_id = "conf-7";
    EXPECT_EQ(no_session_line(o), c.line) << c.what;
  }
  // Paired alone gives no line, even with progress left at 0.
  join_outcome paired;
  paired.paired = true;
  EXPECT_EQ(no_session_line(paired), "") << "the session's own figures follow";
}

// A session that painted nothing ends with status 1 when what came failed to decode, counted by
// the stripes and tiles themselves: the sender may go before any damaged frame ends.
TEST(JoinOutcome, NothingDecodedIsToldByTheFailuresNotByEndedFrames) {
  // Painted and undecodable are passed just as finish passes them: frames painted, and
  // receiver_refusals().undecodable.
  struct {
    const char* what;
    int64_t painted, undecodable;
    const char* line;
  } cases[] = {
      {"one stripe failed, its frame never ended", 0, 1,
       "remoteseat: nothing could be decoded (stripes or tiles that failed: 1)\n"},
      {"many failed", 0, 250,
       "remoteseat: nothing could be decoded (stripes or tiles that failed: 250)\n"},
      {"some frames painted despite failures", 3, 7, ""},
      {"nothing came at all", 0, 0, ""},
      {"everything decoded", 12, 0, ""},
  };
  // A line comes only from painted 0 with undecodable above 0; the cases 3 and 7 and 0 and 0 each
  // give none.
  for (const auto& c : cases) {
    EXPECT_EQ(undecodable_line(c.painted, c.undecodable), c.line) << c.what;
  }
}

}  // namespace
