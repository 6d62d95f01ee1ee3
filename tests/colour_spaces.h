// Every Y4M colour space kelvo reads and writes, as its header spells it after the C.
#pragma once

namespace kelvo::testing {

inline constexpr const char* every_colour_space[] = {
    "420jpeg", "420mpeg2", "420paldv", "420", "411", "422", "444", "444alpha", "mono",
    "420p9", "420p10", "420p12", "420p14", "420p16", "422p9", "422p10", "422p12", "422p14",
    "422p16", "444p9", "444p10", "444p12", "444p14", "444p16", "mono9", "mono10", "mono12",
    "mono14", "mono16"};

} // namespace kelvo::testing
