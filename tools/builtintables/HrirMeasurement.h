#pragma once

#include "design/MeasuredHrirs.h"

#include <string>

// One measured set of head-related impulse responses as the magnitude fit takes
// it, read from a SOFA file of convention SimpleFreeFieldHRIR by the project's
// reader (readSofaFileAsStored: a double record as the file stores it).
//
// Ear 0 is the left ear. Which receiver is the left one is decided from the data
// (the receiver that is louder for sources on the left), not from the file's
// receiver positions, which some files get wrong.
//
// Threads: single-threaded; loaded and read by the design tool's main thread.
class HrirMeasurement : public MeasuredHrirs
{
public:
    // Returns an empty string on success, otherwise what went wrong.
    std::string load(const std::string& path);

    // True when the file's receiver 1 turned out to be the left ear.
    bool wereReceiversSwapped() const noexcept { return receiversSwapped; }

private:
    bool receiversSwapped = false;
};
