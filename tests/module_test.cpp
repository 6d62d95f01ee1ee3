// The real plug-in modules, loaded as the editor loads them: their registration records and their
// answer to the processor they run on.
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/module_paths.h"
#include "tests/builds.h"
#include "tools/module_loader.h"

namespace kelvo {
namespace {

// The strings each build registers, by build.
struct registered_strings {
    std::string_view build, name, information;
};
const registered_strings strings[] = {
    {"kelvo_3DNow", "Mirevale 3DNow!", "Mirevale  3DNow! for AviUtl"},
    {"Kelvo_SSE", "Mirevale SSE", "Mirevale  SSE for AviUtl"},
    {"Kelvo_AVX2", "Mirevale AVX2", "Mirevale  AVX2 for AviUtl"},
};

struct module_case {
    std::string build;
    const char* path;
    std::string name, information; // empty when `strings` has no line for the build
    bool (*processor_accepted)();   // asked independently of the modules
};

// Every module of the list of builds.
std::vector<module_case> modules()
{
    std::vector<module_case> all;
    for (std::size_t i = 0; i < std::size(builds::all); ++i) {
        const builds::build& b = builds::all[i];
        module_case m{std::string(b.name), testing::module_paths[i], "", "", nullptr};
        for (const registered_strings& s : strings)
            if (s.build == b.name)
                m.name = s.name, m.information = s.information;
        m.processor_accepted = testing::traits_of(b).processor_runs_it;
        all.push_back(m);
    }
    return all;
}

void PrintTo(const module_case& m, std::ostream* os)
{
    *os << m.build;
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
    ASSERT_FALSE(m.name.empty()) << "tests/module_test.cpp has no strings for " << m.build;
    EXPECT_STREQ(t->name, m.name.c_str());
    EXPECT_STREQ(t->information, m.information.c_str());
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

INSTANTIATE_TEST_SUITE_P(modules, module_test, ::testing::ValuesIn(modules()),
                         [](const auto& info) { return info.param.build; });

} // namespace
} // namespace kelvo
