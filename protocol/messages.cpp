// Coordinator messages: the keyword table, composing, and the dispatcher loop that every role runs
// once its handshake is done.
#include "protocol/messages.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "protocol/callerlist.h"
#include "protocol/coord_pairings.h"
#include "protocol/globals.h"
#include "protocol/printable.h"
#include "protocol/viewer/joinwire.h"

static const zyk::log vlog("protocol.messages");

namespace {

// Every keyword ends with its blank, which takes part in matching: "Listen " does not match
// "Listening ".
constexpr const char* kKeywords[kMessageTypes] = {
    "Nominate ",   "Approve ", "Listen ",           "Listening ",    "Port_In_Use ",
    "Connect ",    "Connected ", "Failed ",         "Success ",      "Remoteseat Happy ",
    "Sender Happy ", "Adios ", "RejectedSender ",   "notused ",
};

// The pause after "RejectedSender ", so the refused sender reads it before its connection closes.
constexpr long kRejectPauseMs = 1000;
constexpr long kDispatchTimeoutMs = 1000000;
constexpr int kDataBufferSize = 1048576;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading blanks skipped; a value that does not fit 32 bits names nobody (0).
uint32_t read_cookie(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t value = 0;
  for (; i < text.size() && hex_digit(text[i]) >= 0; ++i) {
    value = value * 16 + static_cast<unsigned>(hex_digit(text[i]));
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

// A data port as the messages carry it: decimal, 1..65535, nothing else. 0 when it is not one.
int port_number(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

// Callers hung up on for flooding are reported on one line at most every 10 s, with a count.
void report_flooder() {
  vlog.every(std::chrono::seconds(10))
      .always("HBQ: coordinator hanging up on a caller that sends messages no pairing needs\n");
}

}  // namespace

const char* message_keyword(int type) {
  return type >= 0 && type < kMessageTypes ? kKeywords[type] : "";
}

std::string cookie_token(uint32_t cookie) {
  char token[16];
  std::snprintf(token, sizeof token, "%08" PRIX32 " ", cookie);
  return token;
}

std::string compose_message(int type, uint32_t cookie, const char* text) {
  std::string message = message_keyword(type);
  message += cookie_token(cookie);
  if (text) message += text;
  return message;
}

Parsed_message parse_message(std::string_view message) {
  Parsed_message parsed;
  for (int type = 0; type < kMessageTypes; ++type) {
    std::string_view keyword = kKeywords[type];
    if (message.substr(0, keyword.size()) != keyword) continue;
    parsed.type = type;
    std::string_view rest = message.substr(keyword.size());
    parsed.cookie = read_cookie(rest);
    size_t blank = rest.find(' ');
    if (blank != std::string_view::npos) parsed.info = std::string(rest.substr(blank + 1));
    break;  // no keyword is a prefix of another
  }
  return parsed;
}

int Caller::formulate(int type, const Caller* other, const char* text) const {
  if (type < 0 || type > kRejectedSender) return 0;
  if (type == kSuccess) return 0;
  const bool to_other = type == kConnect || type == kRemoteseatHappy || type == kAdios;
  const bool own_cookie = type == kConnect || type == kRemoteseatHappy;
  if (!other) return 0;
  std::string message;
  switch (type) {
    case kNominate:
      message = compose_message(type, other->m_cookie, other->nickname().c_str());
      break;
    case kListen:
      message = compose_message(type, other->m_cookie, text ? text : "");
      break;
    case kFailed:
    case kRejectedSender:
    case kAdios:
      message = compose_message(type, other->m_cookie, nullptr);
      break;
    default:
      message = compose_message(type, own_cookie ? m_cookie : other->m_cookie, text);
      break;
  }
  std::lock_guard<Mutex> hold(m_compose_lock);
  (to_other ? other : this)->send(message);
  if (type == kRejectedSender) zyk::platform::sleep_ms(kRejectPauseMs);
  return 1;
}

int Caller::reply(int type, uint32_t cookie, const char* text) const {
  if (type < 0 || type >= kMessageTypes) return 0;
  std::string message = compose_message(type, cookie, text);
  std::lock_guard<Mutex> hold(m_compose_lock);
  send(message);
  return 1;
}

// Which messages this end acts on: the coordinator's side of a caller only on what that kind of
// caller sends, a caller only on what the coordinator sends to its kind.
bool Caller::allowed(int type) const {
  const int role = m_role.load();
  if (m_accepted) {
    if (role == kSender)
      return type == kApprove || type == kListening || type == kPortInUse || type == kSenderHappy;
    if (role == kRemoteseat) return type == kConnected || type == kFailed;
    return false;
  }
  if (role == kSender)
    return type == kNominate || type == kListen || type == kRemoteseatHappy ||
           type == kRejectedSender;
  if (role == kRemoteseat) return type == kConnect || type == kAdios;
  return false;
}

int Caller::process() {
  bool done = false;
  int good = 1;
  while (!m_closing.load() && !done) {
    std::string message;
    good = receive(message, kDispatchTimeoutMs);
    if (!good) break;
    g_logmsg.line("caller ", cookie_token(m_cookie), "type ", m_role.load(), " msg length ",
                  message.size(), " received: ", message);
    vlog.trace("Phrase = %s\n", zyk::rdv::printable(message).c_str());
    Parsed_message parsed = parse_message(message);
    if (parsed.type < 0) {  // the end marker, or no keyword at all
      if (!m_closing.load() && hung_up_for_flooding(false)) break;
      continue;
    }
    g_logmsg.line("received msg ", parsed.type, " decoded as ", kKeywords[parsed.type]);
    vlog.trace("cookie = %p\n", reinterpret_cast<void*>(uintptr_t{parsed.cookie}));
    int acted = 0;
    if (!allowed(parsed.type)) {
      vlog.trace("dropping %s from a caller of role %d\n", kKeywords[parsed.type], m_role.load());
    } else if (m_accepted && repeat_of_acted(parsed.type, parsed.cookie, parsed.info)) {
      vlog.trace("dropping a repeated %s\n", kKeywords[parsed.type]);
    } else {
      acted = act(parsed.type, parsed.cookie, parsed.info, done);
      if (acted < 0) return -1;
      const size_t remembered = limits().acted_remembered;
      if (acted > 0 && m_accepted && remembered > 0) {
        while (m_acted_recent.size() >= remembered) m_acted_recent.pop_front();
        m_acted_recent.push_back(compose_message(parsed.type, parsed.cookie,
                                                 parsed.info ? parsed.info->c_str() : nullptr));
      }
    }
    if (hung_up_for_flooding(acted > 0)) break;
  }
  g_logmsg.line("HBQ: exiting process loop ");
  vlog.trace("caller exiting process loop exit=%d done=%d good=%d\n", m_closing.load(),
             done ? 1 : 0, good);
  return m_role.load() == kSender && !m_closing.load() && !m_flooded ? 1 : 0;
}

bool Caller::hung_up_for_flooding(bool acted) {
  if (!m_accepted || m_flooded) return m_flooded;
  ++(acted ? m_acted : m_useless);
  if (!flooding(m_useless, m_acted)) return false;
  m_flooded = true;
  vlog.trace("caller %08x: %llu messages of no use beside %llu acted on, hanging up\n", m_cookie,
             static_cast<unsigned long long>(m_useless), static_cast<unsigned long long>(m_acted));
  report_flooder();
  // Unread meanwhile (the reader stops at its bound), the flooder's writes stall; only this
  // caller's own dispatcher waits.
  zyk::platform::sleep_ms(limits().flood_hang_up_ms);
  hang_up();
  return true;
}

bool Caller::repeat_of_acted(int type, uint32_t cookie, const std::optional<std::string>& info) {
  const std::string key = compose_message(type, cookie, info ? info->c_str() : nullptr);
  return std::find(m_acted_recent.begin(), m_acted_recent.end(), key) != m_acted_recent.end();
}

// One matched, permitted message. -1 ends the dispatcher at once ("RejectedSender "); otherwise 1
// when the message was acted on, 0 when it was dropped (it named no pairing of this caller's).
int Caller::act(int type, uint32_t cookie, const std::optional<std::string>& info, bool& done) {
  const bool needs_info = type == kListen || type == kListening || type == kPortInUse ||
                          type == kConnect || type == kConnected || type == kRemoteseatHappy ||
                          type == kSenderHappy;
  if (needs_info && !info) {
    vlog.trace("dropping %s without its port\n", kKeywords[type]);
    return 0;
  }
  if (needs_info && type != kListen && !port_number(*info)) {
    vlog.trace("dropping %s with a port that is no port\n", kKeywords[type]);
    return 0;
  }
  switch (type) {
    // ---- what a sender hears from the coordinator
    case kNominate:
      reply(kApprove, cookie, nullptr);
      break;
    case kListen:
      start_remoteseat_servicer(this, cookie, info->c_str());
      break;
    case kRemoteseatHappy:
      reply(kSenderHappy, cookie, info->c_str());
      break;
    case kRejectedSender:
      vlog.always("HBQ: Sender is rejected by coordinator\n");
      vlog.always("HBQ: Sender received msg %d\n", kRejectedSender);
      g_logmsg.line("HBQ: received msg ", int{kRejectedSender}, " sender rejected by coordinator ");
      return -1;

    // ---- what a viewer hears from the coordinator
    case kConnect:
      on_connect(cookie, *info);
      break;
    case kAdios:
      done = true;
      vlog.trace("closing coordinator connection\n");
      end_coord_connection();
      if (m_bridge.joinable()) m_bridge.join();
      break;

    // ---- the coordinator's side of a sender
    case kApprove: {
      bool known = false;
      std::optional<std::string> port =
          coord_pairings().approve(m_cookie, cookie, conf_id(), &known);
      if (port) {
        vlog.trace("port is %x %s\n", port_number(*port), port->c_str());
        reply(kListen, cookie, port->c_str());
      }
      return known ? 1 : 0;
    }
    case kListening:
      if (!coord_pairings().listening(m_cookie, cookie, *info)) return 0;
      {
        const std::string conf = conf_id();
        std::lock_guard<Mutex> hold(m_compose_lock);
        g_callerlist.forward(cookie, compose_message(kConnect, m_cookie, info->c_str()), &conf,
                             kRemoteseat);
      }
      break;
    case kPortInUse: {
      bool known = false;
      std::optional<std::string> port =
          coord_pairings().port_in_use(m_cookie, cookie, *info, conf_id(), &known);
      if (port) {
        vlog.trace("port is %x %s\n", port_number(*port), port->c_str());
        reply(kListen, cookie, port->c_str());
      }
      return known ? 1 : 0;
    }
    case kSenderHappy:
      if (!coord_pairings().sender_happy(m_cookie, cookie, *info)) return 0;
      {
        const std::string conf = conf_id();
        std::lock_guard<Mutex> hold(m_compose_lock);
        g_callerlist.forward(cookie, compose_message(kAdios, cookie, nullptr), &conf, kRemoteseat);
      }
      done = true;
      break;

    // ---- the coordinator's side of a viewer
    case kConnected:
      if (!coord_pairings().connected(m_cookie, cookie, *info)) return 0;
      {
        const std::string conf = conf_id();
        std::lock_guard<Mutex> hold(m_compose_lock);
        g_callerlist.forward(cookie, compose_message(kRemoteseatHappy, m_cookie, info->c_str()),
                             &conf, kSender);
      }
      break;
    case kFailed:
      coord_pairings().failed(m_cookie);
      done = true;
      break;

    case kNotused:
      g_logmsg.line("HBQ: endmarker encountered while processing protocol ", int{kNotused});
      break;
    default:  // "Success ": nothing
      break;
  }
  return 1;
}

// The viewer's "Connect ": the data connection to the sender's port on the coordinator's host,
// then the key check; a match hands the connection to the bridge thread.
void Caller::on_connect(uint32_t cookie, const std::string& info) {
  m_sender_named.store(true);
  if (m_bridge.joinable() || m_peer) {
    vlog.trace("dropping a second Connect\n");
    return;
  }
  const int port = port_number(info);
  m_peer = new Connection;
  if (!port || !m_peer->connect(port, m_host.c_str(), kDataBufferSize)) {
    delete m_peer;
    m_peer = nullptr;
    reply(kFailed, cookie, nullptr);
    return;
  }
  reply(kConnected, cookie, info.c_str());
  const Key_check checked = compare_keys(*m_peer);
  const bool match = checked == Key_check::match;
  forget_key();  // one Connect per viewer: the key is done with
  if (m_join_progress && checked != Key_check::peer_closed) {
    std::atomic_ref<int>(*m_join_progress).store(match ? JOINWIRE_AT_PAIRED
                                                       : JOINWIRE_AT_KEYS_DIFFER);
  }
  if (match) launch_thread(m_bridge, &Caller::s_jrt_pt, this);
}
