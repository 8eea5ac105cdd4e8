#pragma once

// Whole-file reading and atomic replacement of the configuration file.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <functional>
#include <string>

// Reads the whole file into `out`. 0; -ENOENT when the file or its folder does not exist (`out`
// left as it was); another negated errno value when it cannot be opened or read.
[[nodiscard]] int read_config_file(const std::string& path, std::string& out);

// Called after the temporary file has been written and flushed, right before the rename. A
// non-zero result abandons the write as a failure with that code. Null: no hook. The store passes
// its own (TarvoConfig::Seams::write_hook), which tests set to stop a write at that point.
using ConfigWriteHook = std::function<int(const std::string& temp_path)>;

// Replaces the file with `data` through write_file, so that a crash at any moment leaves either
// the old or the new content: a temporary file of its own beside it (beside the file a symbolic
// link names) is written, flushed to
// the disk and renamed over the file, and the folder is flushed. The file is owner read/write only,
// also when the file replaced was not. The folder is created when missing. `before_rename`, when
// not null, is called right before the rename.
// 0 or the negated Windows error code; on failure the old file is unchanged and the temporary
// file removed.
[[nodiscard]] int write_config_file_atomic(const std::string& path, const std::string& data,
                                           const ConfigWriteHook& before_rename);
