// Single sign-on: the text (the authstring) that tells a VNC server's viewers how to join this
// sender: "SingleSignOn" <conference ID> ":" <conference key>, and "%" <port> when the in-process
// mini coordinator runs. It is built once per process and handed to the VNC server with every
// window the capture asks it to track (overload/track_window.h).
//
// Conference ID and key: unless HBQ_USE_SUPPLIED_CONFERENCE_ID is set, the ID in jrt_config is
// replaced by "<pid>!<seconds since 1970>", and an empty key by 32 random hexadecimal characters
// (in jrt_config only, never in the environment), so that every later user of the two (the mini
// coordinator, the sender's coordinator rendezvous) checks the same ones. A supplied ID may
// contain neither ':' nor '%', a key no '%' (they could not be told apart in the text): single
// sign-on is then off, with one error naming the setting and one line saying so, and the sender
// joins the coordinator with the ID and key as configured; so it is too with a key that cannot
// be used (key_unusable), which is never replaced. The key is never printed.
//
// Threads: setup_single_sign_on runs under the capture's first-use lock, before the frame sender
// starts; the text and the port are read-only afterwards.
#pragma once

#include <cstddef>

struct jrt_config_block;

// The text buffer of the process, its NUL included.
inline constexpr size_t kAuthstringSize = 256;
inline constexpr char kSingleSignOnPrefix[] = "SingleSignOn";
// Length of a generated key.
inline constexpr size_t kGeneratedKeyLength = 32;

// Builds the text and starts the mini coordinator, once per process (later calls only write the
// first trace line). Returns the mini coordinator's port, 0 when none runs (also when single
// sign-on is off; the text is then empty).
int setup_single_sign_on();
// The text with its NUL; "" before setup_single_sign_on.
const char* single_sign_on_text();
// Starts the mini coordinator for text (without its port part) and keeps its port. Returns the
// port, 0 when it did not start.
int start_mini_coordinator(const char* text);
// The port kept by start_mini_coordinator; 0 before, or when none runs.
int mini_coordinator_port();

// The work of setup_single_sign_on on explicit inputs: settles the ID and key in config, builds
// the text into out, starting the mini coordinator through start. Returns start's port; -1 when
// single sign-on is off (out empty, config unchanged, nothing started).
using mini_coordinator_starter = int (*)(const char* text);
int build_single_sign_on(bool use_supplied_id, jrt_config_block& config,
                         mini_coordinator_starter start, char (&out)[kAuthstringSize]);
