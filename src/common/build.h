// Build number: the highest revision stamp ("$Rev: N $") registered by the source units.
#pragma once

#include <string_view>

extern int buildNumber;

// Raises buildNumber to the stamp's number; a stamp without ":" is ignored, a non-number is 0.
void GetBuild(std::string_view stamp);

// Each unit's stamp, defined in that unit's revision.cpp.
extern const char kMainRevision[];
extern const char kConfigRevision[];
extern const char kCommonRevision[];
extern const char kUsageRevision[];
extern const char kProcattrRevision[];
extern const char kPasswordRevision[];

// Hands every unit's stamp to GetBuild; called once at start-up.
void RegisterRevisions();
