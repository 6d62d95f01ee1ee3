// What kelvo reads from a module's registration table: the listing of --info and the two tracks.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "host/host_records.h"
#include "kelvo/cli/options.h"

namespace kelvo::cli {

// Strings, flag, tracks (captions as UTF-8, defaults, limits) and check boxes, one item a line.
void print_registration(std::ostream& out, const FILTER_DLL& table, const std::string& path);

struct track_values {
    std::int32_t strength;
    std::int32_t range;
};

// --strength and --range, or the module's defaults. Throws usage_error for a value outside the
// module's limits, std::runtime_error when the module does not register the two tracks.
track_values choose_tracks(const FILTER_DLL& table, const options& opts);

} // namespace kelvo::cli
