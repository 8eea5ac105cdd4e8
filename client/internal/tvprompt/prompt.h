#pragma once

// Terminal prompts of the interactive commands: one choice, several choices (12 options a page),
// free input and yes/no confirmation (No unless answered). Prompts are written to standard output
// and answers read line by line from standard input, so a pipe can answer them as well as a
// person at the terminal; a line typed at a terminal can be read without echo. Option texts hold
// drive names: their control characters are shown escaped.
//
// The end of the input (Ctrl+D, or a pipe with no further line) is an error of every prompt, and
// so is an interrupt (Ctrl+C) while a prompt is open: the terminal is put back as it was and the
// prompt answers kInterrupted instead of the process ending.

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/common/error.h"

namespace tvprompt {

inline constexpr size_t kPageSize = 12;

// The error of a prompt whose input ended.
inline constexpr const char* kEndOfInput = "prompt ended: no more input";
// The error of a prompt that was interrupted.
inline constexpr const char* kInterrupted = "prompt interrupted";

// One line of standard input without its line end. With echo false and a terminal as standard
// input, what is typed is not shown. Error at the end of the input.
common::Error ReadLine(std::string& line, bool echo = true);

// The first blank-separated word of the next line ("" for an empty line).
common::Error ReadWord(std::string& word);

// Shows the options numbered from 0 and reads the number of one. An empty answer picks
// `default_index` when it names an option; otherwise (and for anything that is no option's number)
// the question is asked again.
common::Error Select(const std::string& message, const std::vector<std::string>& options, size_t& chosen,
                     size_t default_index = SIZE_MAX);

// Shows the options a page of kPageSize at a time, each with its number and a mark when chosen.
// Each answer line toggles the numbers and ranges it names ("0 3 5-7" or "0,3"), "n" and "p" turn
// the page, an empty line ends the choice. The chosen indexes come back in option order (possibly
// none).
common::Error MultiSelect(const std::string& message, const std::vector<std::string>& options,
                          std::vector<size_t>& chosen);

// Asks for a free text; the answer is the whole line as typed.
common::Error Input(const std::string& message, std::string& answer, bool echo = true);

// Asks a yes/no question: "y" or "yes" is Yes, "n", "no" or an empty line is No (letter case
// ignored); anything else is asked again.
common::Error Confirm(const std::string& message, bool& yes);

}  // namespace tvprompt
