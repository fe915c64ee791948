#pragma once
// The checks an analysis makes before any work, so that a run that could not
// finish, or would destroy the user's data, ends at once and says why. Each
// failure ends the run through the fatal-error reporter.

#include <string>
#include <vector>

namespace vexilor {

// What the existing regular file at path (links followed) holds when it is
// a run or gzip data ("an mzXML run", "an mzML run", "gzip-compressed
// data"), empty otherwise: -g must not write settings over it, whatever the
// name it is reached by (a link, a hard link, a run renamed).
std::string data_held_by(const std::string& path);

// The input must be a regular file (a link to one is fine): a directory, a
// named pipe or a device is refused without being opened, since reading one
// could block or never end. A name that cannot be examined is left to the
// loader, which says why it cannot read it.
void check_input_is_a_file(const std::string& input_name);

// None of the output names may be the input, or a link (symbolic or hard)
// to it: writing that output would destroy the run being analysed.
void check_outputs_spare_the_input(const std::string& input_name, const std::vector<std::string>& output_names);

// Creates the folder named by -o, with its missing parents (mode 0777 less
// the umask), when nothing of that name exists; a name that exists is left
// for check_output_folder to judge. Ends the run when it cannot be made.
void create_output_folder(const std::string& folder);

// The output folder must exist and accept new files, and each output's
// name, with the temporary suffix it is first written under, must fit the
// folder's file system and not be taken by a directory.
void check_output_folder(const std::string& folder, const std::vector<std::string>& output_names);

// Takes the advisory lock of one set of outputs, <base>.lock in folder,
// for the rest of the process; the lock file is removed when the process
// exits. Ends the run when another run holds the lock. Then removes what
// runs that ended early left of the outputs named (their temporary files).
void lock_outputs(const std::string& base, const std::string& folder, const std::vector<std::string>& output_names);

}  // namespace vexilor
