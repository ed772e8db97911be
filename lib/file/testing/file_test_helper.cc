// Helper process for the file library's tests.
//
//   hold <path> <ms>                 open path without sharing, print "held",
//                                    keep it <ms>, close
//   lock <path> <S|X> <ms>           take the lock, print "locked", keep it
//                                    <ms> (or until killed), release
//   count <path> <counter> <n>       n times: exclusive lock on path, add one
//                                    to the number in counter, release
//   as <uid> <smbios> <product-uuid> <machine-id> id
//   as <uid> <smbios> <product-uuid> <machine-id> lock <path>
//                                    read the host UUID from those files, run
//                                    as <uid> ("-": unchanged) with umask 0,
//                                    then print the lock machine id, or take
//                                    an exclusive lock, print "locked" and
//                                    hold it until killed
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file_io.h"
#include "lib/file/file_lock.h"
#include "lib/misc/host_uuid.h"

namespace {

void SleepMs(long ms) {
  while (ms > 0) {
    long slice = ms > 100 ? 100 : ms;
    usleep(static_cast<useconds_t>(slice * 1000));
    ms -= slice;
  }
}

int Count(const char* path, const char* counter, int n) {
  for (int i = 0; i < n; i++) {
    int err = 0;
    FileLockToken* token = FileLock_Lock(path, false, FILELOCK_INFINITE_WAIT, &err, nullptr);
    if (token == nullptr) {
      fprintf(stderr, "lock failed: %d\n", err);
      return 2;
    }
    // A read, a pause and a write: without mutual exclusion, updates get lost.
    long value = 0;
    if (FILE* f = fopen(counter, "r")) {
      if (fscanf(f, "%ld", &value) != 1) value = 0;
      fclose(f);
    }
    usleep(2000);
    std::string tmp = std::string(counter) + ".tmp" + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return 3;
    fprintf(f, "%ld\n", value + 1);
    fclose(f);
    rename(tmp.c_str(), counter);
    if (!FileLock_Unlock(token, &err, nullptr)) {
      fprintf(stderr, "unlock failed: %d\n", err);
      return 4;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "hold") == 0) {
    FileIODescriptor fd;
    if (FileIO_Open(&fd, argv[2],
                    FILEIO_OPEN_READ | FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE,
                    FILEIO_OPEN) != FILEIO_OK) {
      return 1;
    }
    printf("held\n");
    fflush(stdout);
    SleepMs(atol(argv[3]));
    FileIO_Close(&fd);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "lock") == 0) {
    int err = 0;
    FileLockToken* token =
        FileLock_Lock(argv[2], strcmp(argv[3], "S") == 0, FILELOCK_INFINITE_WAIT, &err, nullptr);
    if (token == nullptr) return 1;
    printf("locked\n");
    fflush(stdout);
    SleepMs(atol(argv[4]));
    return FileLock_Unlock(token, &err, nullptr) ? 0 : 4;
  }
  if (argc >= 7 && strcmp(argv[1], "as") == 0) {
    HostUUIDSources sources;
    sources.smbiosTablePath = argv[3];
    sources.productUuidPath = argv[4];
    sources.machineIdPath = argv[5];
    UUID_SetSourcesForTesting(sources);
    umask(0);
    if (strcmp(argv[2], "-") != 0) {
      auto id = static_cast<uid_t>(atol(argv[2]));
      if (setgid(id) != 0 || setuid(id) != 0) return 5;
    }
    if (argc == 7 && strcmp(argv[6], "id") == 0) {
      printf("%s\n", FileLockGetMachineID());
      return 0;
    }
    if (argc == 8 && strcmp(argv[6], "lock") == 0) {
      int err = 0;
      FileLockToken* token = FileLock_Lock(argv[7], false, 5000, &err, nullptr);
      if (token == nullptr) {
        printf("failed %d\n", err);
        return 1;
      }
      printf("locked\n");
      fflush(stdout);
      for (;;) SleepMs(1000);
    }
  }
  if (argc == 5 && strcmp(argv[1], "count") == 0) {
    return Count(argv[2], argv[3], atoi(argv[4]));
  }
  fprintf(stderr, "usage: see the source\n");
  return 64;
}
