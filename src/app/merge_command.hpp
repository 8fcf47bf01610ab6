// ipsnare merge: the merger of a fleet whose traps write inboxes
// (GIT_INBOX): it adds their records to the list, one writer for the
// list's branch. It reads the list's settings as a trap does (GIT_REPO,
// GIT_USER, GIT_PASS, GIT_BRANCH, REPO_FILE, REPO_LOG_DIR, METRICS_LISTEN).
#pragma once

#include <span>
#include <string>

#include "app/built_ins.hpp"
#include "config/env_file.hpp"
#include "config/settings.hpp"

namespace ipsnare::app {

std::string mergeHelpText();

// Runs the merger with the arguments after "merge"; answers the exit status
// (the merger runs until it is stopped; with --once it answers after one
// round).
int runMergeCommand(std::span<char* const> args, const config::Settings& settings,
                    const config::EnvFileLoad& envFile, const BuiltIns& builtIns);

}  // namespace ipsnare::app
