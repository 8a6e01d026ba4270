#pragma once
// The progress line of one transfer, and the interactive mode's status line:
// the progress of the active receive and the active send at the bottom of
// the terminal, redrawn by the 250 ms tick. (In the desktop bridge the same
// calls reach the quiet printer and show nothing.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui.hpp"

namespace tallowmere_cli::app {

struct App;
struct ActiveReceive;
struct ActiveSend;

// "{tag} {label} [{bar}] {done} / {total} [{rate}] [ETA: {eta}]", the bar
// sized so the line fills `width` terminal columns (a wide character takes
// two, a combining mark none) but never shorter than 10 (the printer cuts
// what is too wide). A total of 0 shows as complete.
std::string render_progress_line(LineTag tag, std::string_view label, std::uint64_t done, std::uint64_t total,
                                 double rate, std::size_t width);

// One progress line per transfer, receive (R, the sender) before send (S, the
// target), side by side, each given an equal share of the printer's width
// less the "  |  " between them and one column; no transfer removes the line.
void render_status_line(TerminalPrinter& printer, ActiveReceive* receive, ActiveSend* send);

// The same for the app's receive and send.
void render_status_line(App& app);

}  // namespace tallowmere_cli::app
