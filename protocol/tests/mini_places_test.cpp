// The mini coordinator's places rule: who makes way for a newcomer, and when it is turned away.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/mini_places.h"

namespace {

using zyk::rdv::choose_place;
using zyk::rdv::Handshake_stage;
using zyk::rdv::Place;

constexpr auto S = Handshake_stage::silent;
constexpr auto P = Handshake_stage::spoken;
constexpr auto K = Handshake_stage::key_check;

struct Case {
  const char* name;
  std::vector<Place> places;  // oldest first
  uint64_t newcomer;
  bool admit;
  int evict;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Places : public ::testing::TestWithParam<Case> {};

// At most 4 places in all and 2 from one origin, small enough to spell each case out.
TEST_P(Places, ChoosesWhoMakesWay) {
  const Case& c = GetParam();
  const auto choice = choose_place(c.places, c.newcomer, 4, 2);
  EXPECT_EQ(choice.admit, c.admit);
  EXPECT_EQ(choice.evict, c.evict);
}

const Case kCases[] = {
    {"room for everyone", {{1, S}, {2, S}}, 3, true, -1},
    {"room in its origin's share", {{1, S}, {2, S}, {2, S}}, 1, true, -1},
    {"its origin at its share: its own oldest silent caller", {{1, S}, {2, S}, {2, S}}, 2, true, 1},
    {"its origin's silent callers go before those that spoke",
     {{2, P}, {2, S}}, 2, true, 1},
    {"its origin's spoken caller when none is silent", {{2, K}, {2, P}}, 2, true, 1},
    {"never one in the key check: turned away", {{1, S}, {2, K}, {2, K}}, 2, false, -1},
    {"never another origin's caller for an origin at its share",
     {{1, S}, {1, S}, {2, K}, {2, K}}, 2, false, -1},
    {"all places taken: the origin holding most loses its oldest silent caller",
     {{1, S}, {2, S}, {2, S}, {3, S}}, 4, true, 1},
    {"all places taken: silent before spoken, whatever the origin",
     {{2, P}, {2, P}, {1, S}, {3, P}}, 4, true, 2},
    {"all places taken: the oldest among equals", {{1, S}, {2, S}, {3, S}, {4, S}}, 5, true, 0},
    {"all places in the key check: turned away", {{1, K}, {2, K}, {3, K}, {4, K}}, 5, false, -1},
    {"a viewer in the key check outlives a crowd of its own origin", {{2, K}, {2, S}}, 2, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, Places, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
