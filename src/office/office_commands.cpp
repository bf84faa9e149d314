/*
 * Registers three page commands that pass their arguments to the office code and turn its result
 * into a JSON answer or an error. Picking and copying go through the concrete subsystem found
 * behind State's office interface, while setting the folder works on State directly.
 */
#include "office/office_commands.hpp"

#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "office/office_subsystem.hpp"

namespace zelvane::office {

namespace {

using shell::Call;
using shell::Outcome;

// Null without a State or when its office object is another implementation; the two callers then
// answer that the command is unavailable.
OfficeSubsystem* subsystem_of(const Call& c) {
  return c.state ? dynamic_cast<OfficeSubsystem*>(&c.state->office()) : nullptr;
}

Outcome missing(const Call& c) { return core::fail(shell::unavailable_text(c.command)); }

}  // namespace

core::Status register_office_commands(shell::CommandDispatcher& d) {
  const core::Status results[] = {
      // Answers at once; the chosen documents go their own way.
      d.register_body("pick_and_open_file",
                      [](const Call& c) -> Outcome {
                        OfficeSubsystem* office = subsystem_of(c);
                        if (!office) return missing(c);
                        return shell::null_or_error(office->pick_documents());
                      }),
      d.register_body("save_local_copy",
                      [](const Call& c) -> Outcome {
                        OfficeSubsystem* office = subsystem_of(c);
                        if (!office) return missing(c);
                        auto saved = office->save_copy(c.args.opt_str("nodeId"));
                        if (!saved) return std::unexpected(saved.error());
                        // A cancelled dialog answers null, which the page can tell from an error.
                        return *saved ? core::json::Value(**saved) : core::json::Value(nullptr);
                      }),
      d.register_body("set_office_folder",
                      [](const Call& c) -> Outcome {
                        return shell::null_or_error(
                            set_office_folder(*c.state, c.args.opt_str("folderId"), c.args.opt_str("folderName")));
                      }),
  };
  // By now every registration has been attempted; only the first failure is returned.
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::office
