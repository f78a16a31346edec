// Asking the VNC server's extension to track an application window ("TrackWindow"), so that the
// server hands the single-sign-on text to its viewers along with the window.
//
// The extension listens on a Unix-domain SOCK_SEQPACKET socket named
// VNC_Quorvex_Ext_Session-<display number> (or -Console) in $XDG_RUNTIME_DIR or /tmp/hbq-<uid>;
// a directory counts only when it is ours with mode 0700, and the peer must run as our user.
// One request, one one-byte answer (not 0 = tracked), awaited at most 2 s.
//
// Threads: any capturing thread. Connecting, the request and its answer form one exchange under
// one process-wide lock. The connection, once made, serves every later request; a failed
// exchange (no answer in time, short send, end of file) closes it and the next request connects
// again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Longest request the extension takes.
inline constexpr size_t kTrackRequestMax = 1024;
// Fixed part in front of the text: name length, name, rest length, window, flag, text length.
inline constexpr size_t kTrackRequestHeader = 29;

// Sends one "TrackWindow" request for window (a 32-bit X window id, sent sign-extended to 64
// bits) with flag and the text's first text_length bytes (its NUL included). True when the
// extension answered with exactly one byte that is not 0.
bool track_window(uint32_t window, int flag, const char* text, int text_length);

// Closes the connection to the extension (for a child after fork, and tests); the next request
// connects again.
void track_window_disconnect();

// The request bytes; false (out untouched) when text_length is negative or the request would be
// longer than kTrackRequestMax.
bool build_track_request(uint32_t window, int flag, const char* text, int text_length,
                         std::vector<uint8_t>* out);

// The session number in the socket names: the digits after the last ':' of display, up to a
// '.'; 0 when there are none (or display is null).
unsigned session_id_of_display(const char* display);

// Socket paths in the order they are tried for session id (directories not yet checked).
std::vector<std::string> track_socket_candidates(unsigned session_id);
