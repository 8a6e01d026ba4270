#pragma once
// The progress line of one transfer, as shown in the status line and by the
// one-shot send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui.hpp"

namespace tallowmere_cli::app {

// "{tag} {label} [{bar}] {done} / {total} [{rate}] [ETA: {eta}]", the bar
// sized so the line fills `width` characters but never shorter than 10 (the
// printer cuts what is too wide). A total of 0 shows as complete.
std::string render_progress_line(LineTag tag, std::string_view label, std::uint64_t done, std::uint64_t total,
                                 double rate, std::size_t width);

}  // namespace tallowmere_cli::app
