// Reading a whole profile through the daemon: one snapshot, decoded by the loader's own rules.
#include "tools/profile_reading.h"

#include <vector>

#include "tools/profile_files.h"

ProfileModel ReadProfileThroughDaemon(ProfileSession& Session) {
  std::vector<uint8_t> Image = Session.Snapshot();
  return ProfileOfImage(Image, "the daemon's snapshot of " + Session.Path());
}
