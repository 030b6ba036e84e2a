#pragma once
// The prose of `kolt --help` that is not tied to one option: what kolt is and
// the notes every command's help ends with. Kept here, apart from the command
// definitions, so that other documentation (a manual page) can take the same
// words.

namespace kolt::tools {

// One line: what kolt does.
extern const char* const kSummary;

// The paragraph `kolt --help` opens with.
extern const char* const kDescription;

// The end of every help text: the scale of --sigma and the exit statuses.
extern const char* const kExitFooter;

}  // namespace kolt::tools
