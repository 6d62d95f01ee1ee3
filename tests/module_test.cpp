// The real plug-in modules, loaded as the editor loads them: their registration records and their
// answer to the processor they run on.
#include <cpuid.h>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tools/module_loader.h"

namespace kelvo {
namespace {

struct module_case {
    const char* path;
    const char* name;
    const char* information;
    bool (*processor_accepted)();
};

// What this processor offers, asked independently of the modules.
bool has_3dnow()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000001u)
        return false;
    __get_cpuid(0x80000001u, &a, &b, &c, &d);
    return (d & 0xC0000000u) == 0xC0000000u;
}

bool has_sse()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    return (d & 0x03800000u) == 0x03800000u;
}

// AVX2 (leaf 7), AVX with XGETBV enabled (leaf 1), and the system saving SSE and AVX state.
bool has_avx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & 0x18000000u) != 0x18000000u)
        return false;
    unsigned xcr0_low, xcr0_high;
    asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}

const module_case modules[] = {
    {KELVO_MODULE_3DNOW, "Mirevale 3DNow!", "Mirevale  3DNow! for AviUtl", has_3dnow},
    {KELVO_MODULE_SSE, "Mirevale SSE", "Mirevale  SSE for AviUtl", has_sse},
    {KELVO_MODULE_AVX2, "Mirevale AVX2", "Mirevale  AVX2 for AviUtl", has_avx2},
};

void PrintTo(const module_case& m, std::ostream* os)
{
    *os << m.name;
}

class module_test : public ::testing::TestWithParam<module_case> {};

std::string bytes(const char* s)
{
    std::string out;
    for (; *s; ++s) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(*s));
        out += hex;
    }
    return out;
}

TEST_P(module_test, registration_record_reads_back_as_registered)
{
    const module_case& m = GetParam();
    host::plugin_module module(m.path);
    FILTER_DLL* t = module.filter_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(module.filter_table(), t) << "GetFilterTable answers with one record";

    EXPECT_EQ(t->flag, 0x00040000);
    EXPECT_EQ(t->x, 0);
    EXPECT_EQ(t->y, 0);
    EXPECT_STREQ(t->name, m.name);
    EXPECT_STREQ(t->information, m.information);
    ASSERT_EQ(t->track_n, 2);
    // Shift-JIS captions: "強度" and "範囲".
    EXPECT_EQ(bytes(t->track_name[0]), "8B AD 93 78 ");
    EXPECT_EQ(bytes(t->track_name[1]), "94 CD 88 CD ");
    EXPECT_EQ(t->track_default[0], 6);
    EXPECT_EQ(t->track_default[1], 3);
    EXPECT_EQ(t->track_s[0], 0);
    EXPECT_EQ(t->track_s[1], 1);
    EXPECT_EQ(t->track_e[0], 31);
    EXPECT_EQ(t->track_e[1], 7);
    EXPECT_EQ(t->check_n, 0);
    EXPECT_EQ(t->check_name, nullptr);
    EXPECT_EQ(t->check_default, nullptr);
    EXPECT_NE(t->func_proc, nullptr);
    EXPECT_NE(t->func_init, nullptr);
    EXPECT_NE(t->func_exit, nullptr);

    // Every field not set above is zero.
    FILTER_DLL expected;
    std::memcpy(&expected, t, sizeof expected);
    expected.flag = 0;
    expected.name = nullptr;
    expected.track_n = 0;
    expected.track_name = nullptr;
    expected.track_default = expected.track_s = expected.track_e = nullptr;
    expected.func_proc = nullptr;
    expected.func_init = nullptr;
    expected.func_exit = nullptr;
    expected.information = nullptr;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t i = 0; i < sizeof expected; ++i)
        EXPECT_EQ(raw[i], 0) << "byte " << i << " of the record";
}

TEST_P(module_test, init_answers_for_this_processor)
{
    const module_case& m = GetParam();
    host::plugin_module module(m.path);
    FILTER_DLL* t = module.filter_table();
    FILTER filter{};
    EXPECT_EQ(t->func_init(&filter), m.processor_accepted() ? 1 : 0);
    EXPECT_EQ(t->func_exit(&filter), 1);
}

const char* const build_names[] = {"kelvo_3DNow", "Kelvo_SSE", "Kelvo_AVX2"};

INSTANTIATE_TEST_SUITE_P(modules, module_test, ::testing::ValuesIn(modules),
                         [](const auto& info) { return std::string(build_names[info.index]); });

} // namespace
} // namespace kelvo
