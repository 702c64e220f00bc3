#pragma once
#include <ostream>
#include <string>

namespace tessaline {

// "--farm-export-job JOBFILE": an export job document whose "pieces" member splits a video into
// that many pieces and whose "cluster" member, when present, submits its jobs to a Slurm cluster
// ({"partition", "sbatch_options", "job_folder"}); without it the pieces run on this machine,
// "parallel" at a time (all of them by default). Prints progress as it changes, then the output
// folder, and returns 0; or prints the reason and returns 1. Ctrl+C cancels the export. `program`
// is the executable the jobs run, at the same path on every node.
int farmExportCommand(const std::string& jobPath, const std::string& program, std::ostream& out, std::ostream& err);

}  // namespace tessaline
