// linkemu --netns: a command in a network namespace of its own, joined to linkemu's namespace by
// a point-to-point IPv4 link of two TUN devices with linkemu's delay lines between them. Unlike
// the relay, nothing is terminated on the way: the command's TCP connections are its own and
// their round trip (TCP_INFO) is the link's, and programs listening on 0.0.0.0 are reached as
// they are. Traffic stays inside this machine, in the namespaces linkemu creates.
//
// Each IP packet is one item of a Direction: delay and rate cap apply to every packet, loss,
// reordering and duplication to UDP packets only (IP protocol 17), so TCP segments cross in order
// and unharmed. A packet beyond the queue bound is dropped, as a router drops it. IPv4 only:
// other packets (IPv6 neighbour discovery and the like) are not carried.
//
// Needs CAP_NET_ADMIN and CAP_SYS_ADMIN (root). Each instance takes its own /30 of 10.0.0.0/8
// and its own outer device name, both from its pid, so several may run at once; the devices
// vanish with the process.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "tools/linkemu/linkemu.h"

namespace zyk::linkemu {

struct NetnsAddresses {
  in_addr outer{};  // linkemu's side: LINKEMU_PEER
  in_addr inner{};  // the command's side: LINKEMU_SELF
  std::string outer_device;
};
// The /30 of 10.0.0.0/8 numbered pid (every pid below 2^22, the largest pid_max, has its own).
NetnsAddresses netns_addresses(pid_t pid);

// The end-of-run lines of --netns: one per direction.
std::string format_netns_counts(const NetnsAddresses& a, const DirectionCounts counts[2]);

// Runs cli.command behind the link until it ends, --seconds pass or SIGINT/SIGTERM come (the
// command is then terminated). The command's exit status, 128 + signal when it was signalled;
// 2 when the link cannot be made (no privilege), 127 when the command cannot be started.
int run_netns(const Cli& cli);

}  // namespace zyk::linkemu
