// Opening the file picker as the loop's overlay.
#include "app/picker_overlay.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace tallowmere_cli::app {

void open_send_picker(App& app, std::optional<PickerTarget> target) {
  TerminalPrinter& printer = app.run.printer;
  if (target && app.run.send) {
    app.overlays.close(printer);
    printer.print_tagged(LineTag::S, "A send is already in progress");
    return;
  }
  // The picker takes the place of what is open, on the alternate screen
  // that overlay holds.
  quillvane::Result<std::unique_ptr<FilePicker>> picker = open_file_picker(std::move(target));
  quillvane::Result<void> shown =
      picker ? app.overlays.show_picker(std::move(*picker), printer) : quillvane::fail(std::move(picker.error()));
  if (!shown) {
    app.overlays.close(printer);
    printer.print_tagged(LineTag::S, fmt::format("Could not open the file picker: {}",
                                                 quillvane::error_chain_text(shown.error())));
  }
}

}  // namespace tallowmere_cli::app
