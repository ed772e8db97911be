/*
 * Keeps a tree of keys and values in one text file per root and gives access to it through key
 * handles. A handle holds only root, path and access bits, so each call loads the store again,
 * from a cache while the file's stamp is unchanged, and finds its node anew. Writers take a lock
 * file, re-read the store, edit a clone and rename a finished temporary file over the old one, so
 * readers need no lock. Change requests keep a snapshot of what they watch; after each local
 * write, and on a background thread, snapshots are compared and events set.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/registry_store.h"
#include "platform/thread.h"

namespace kyx::platform {
namespace {

using internal::FindNode;
using internal::FoldCase;
using internal::RegNode;
using internal::RegValue;
using internal::SplitPath;

// The lock lives in a file of its own because each write renames a new file over the store; a lock
// on the store itself would stay with the replaced inode and no longer keep the next writer out.
constexpr const char* kStoreFile = "store.reg";
constexpr const char* kLockFile = ".lock";

// A variable set to the empty string counts as unset, so callers need only one test.
const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool Overridden(RegistryRoot root) {
  return EnvOrNull(root == RegistryRoot::kMachine ? "KYX_REGISTRY_MACHINE_ROOT"
                                                  : "KYX_REGISTRY_USER_ROOT") != nullptr;
}

// HOME wins, then the account entry of the effective user, then "/". pw_dir points into `buf`, and
// the returned string copies it before the buffer goes away.
std::string HomeFolder() {
  if (const char* home = EnvOrNull("HOME")) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found) return pw.pw_dir;
  return "/";
}

// The stamp of a store file: a rename gives a new inode, so a changed store
// nearly always has a new stamp (readers may take the cached tree on it;
// writers re-read).
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The result of one load. On success `tree` is set, and it is an empty node when there is no store
// yet; on failure it is null and `problem` may say why in words.
struct Loaded {
  ErrorCode error = kErrorSuccess;
  std::string problem;
  std::shared_ptr<const RegNode> tree;
};

// A store someone else could rewrite is not to be trusted.
ErrorCode CheckTrusted(const struct stat& st) {
  // Root and the effective user are the accepted owners, and neither group nor others may have the
  // write bit: mode 0644 passes, 0664 is refused.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return kErrorAccessDenied;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return kErrorAccessDenied;
  return kErrorSuccess;
}

// Parsed stores, by folder, so that readers re-parse only what changed.
class StoreCache {
 public:
  static StoreCache& Get() {
    static StoreCache* cache = new StoreCache;
    return *cache;
  }

  // The parsed store of `dir`. `reuse` lets an unchanged stamp give the
  // cached tree; a writer under the lock file passes false, since a stamp
  // can repeat (an inode reused within one tick of the file clock) and a
  // stale tree written back would lose another process's change.
  Loaded Load(const std::string& dir, bool reuse = true) {
    Loaded result;
    struct stat dst {};
    if (stat(dir.c_str(), &dst) != 0) {
      // A missing folder reads as an empty registry, and reading creates nothing on disk; only
      // Mutate makes folders.
      if (errno == ENOENT) {
        result.tree = std::make_shared<RegNode>();
        return result;
      }
      result.error = ErrorFromErrno(errno);
      return result;
    }
    // The folder is checked as well as the file, since whoever can write the folder can rename
    // another file into the store's place.
    if ((result.error = CheckTrusted(dst)) != kErrorSuccess) {
      result.problem = dir + ": the folder may be written by other users";
      return result;
    }
    const std::string file = dir + "/" + kStoreFile;
    // With O_NOFOLLOW the open fails when the store's own name is a symbolic link.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) {
        result.tree = std::make_shared<RegNode>();
      } else {
        result.error = ErrorFromErrno(errno);
        result.problem = file + ": " + std::strerror(errno);
      }
      return result;
    }
    struct stat fst {};
    // The stamp is taken from the open descriptor, so it belongs to the file that is read below
    // even when a writer renames a new store into place meanwhile.
    fstat(fd, &fst);
    Stamp stamp{fst.st_dev, fst.st_ino, fst.st_size, fst.st_mtim};
    if (!S_ISREG(fst.st_mode)) {
      close(fd);
      result.error = kErrorBadDb;
      result.problem = file + ": not a regular file";
      return result;
    }
    if ((result.error = CheckTrusted(fst)) != kErrorSuccess) {
      close(fd);
      result.problem = file + ": the file may be written by other users";
      return result;
    }
    {
      // The mutex covers only the lookup here and the insertion at the end. Reading and parsing
      // run without it, so two threads may parse the same store at once, and the later insertion
      // stays.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(dir);
      if (reuse && it != entries_.end() && it->second.stamp == stamp) {
        close(fd);
        // The copy shares the tree with the cache and with other readers, which is why no holder
        // of it may change it.
        return it->second.loaded;
      }
    }
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = ErrorFromErrno(errno);
        close(fd);
        return result;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    auto tree = std::make_shared<RegNode>();
    std::string problem;
    // A file that doesn't parse is cached with its error too, so an unchanged broken store isn't
    // parsed again for each reader. Open and read failures return earlier and are not cached.
    if (internal::ParseStore(text, tree.get(), &problem)) {
      result.tree = std::move(tree);
    } else {
      result.error = kErrorBadDb;
      result.problem = file + ": " + problem;
    }
    std::lock_guard<std::mutex> lock(mu_);
    entries_[dir] = Entry{stamp, result};
    return result;
  }

 private:
  struct Entry {
    Stamp stamp;
    Loaded loaded;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Creates each level in turn: for "/a/b" it makes "/a" and then "/a/b". The slash at position 0 is
// skipped because it would give an empty name, and a level that already exists counts as done.
ErrorCode MakeFolders(const std::string& dir, mode_t mode) {
  std::string path;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path = dir.substr(0, i);
      if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
    }
  }
  return kErrorSuccess;
}

// The owner of `dir`, or of its nearest existing parent.
uid_t OwnerOfNearest(std::string dir) {
  for (;;) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return st.st_uid;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return 0;
    dir.resize(slash);
  }
}

// True for Software\Policies itself and everything below it, in any letter case, but not for
// Software alone.
bool UnderPolicies(const std::vector<std::string>& parts) {
  return parts.size() >= 2 && FoldCase(parts[0]) == "software" && FoldCase(parts[1]) == "policies";
}

// May the caller change `parts` (and, when `whole`, everything below it)?
ErrorCode CheckWriteAllowed(RegistryRoot root, const std::string& dir,
                            const std::vector<std::string>& parts, bool whole) {
  // Root may write anywhere. Other users may write their own root except the policies branch, and
  // the machine root only when an environment variable redirects it to a folder they own.
  if (geteuid() == 0) return kErrorSuccess;
  if (root == RegistryRoot::kMachine) {
    // A private store that a test points us at is its owner's own.
    if (Overridden(root) && OwnerOfNearest(dir) == geteuid()) return kErrorSuccess;
    return kErrorAccessDenied;
  }
  // This covers paths inside the branch; the next test covers deletions above it, where the path
  // itself doesn't mention the policies.
  if (UnderPolicies(parts)) return kErrorAccessDenied;
  if (whole && parts.size() < 2) {
    // Deleting "Software" (or the root) would take the policies with it.
    if (parts.empty() || FoldCase(parts[0]) == "software") return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

ErrorCode WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done` until all is written; an
  // interrupted call is repeated.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno);
    done += static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

// Declared ahead because Mutate calls it, while the Notifier behind it is defined further down.
void CheckNotifications();

// One read-modify-write of a store under its lock file. `change` edits the
// tree; when it fails nothing is written.
template <typename Change>
ErrorCode Mutate(RegistryRoot root, Change change) {
  // The steps must keep this order: folders, lock, fresh load, edit, temporary file, rename,
  // unlock. Loading before the lock is held could bring back a tree that another writer has since
  // replaced, and writing it would undo that change.
  const std::string dir = RegistryRootPath(root);
  const mode_t dir_mode = root == RegistryRoot::kMachine ? 0755 : 0700;
  const mode_t file_mode = root == RegistryRoot::kMachine ? 0644 : 0600;
  if (ErrorCode rc = MakeFolders(dir, dir_mode); rc != kErrorSuccess) return rc;
  const std::string lock_path = dir + "/" + kLockFile;
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file_mode);
  if (lock_fd < 0) return ErrorFromErrno(errno);
  // The lock belongs to this call's own open of the file, so it keeps out other threads of this
  // process as well as other processes. The wait has no time limit and goes on after a signal.
  while (flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const ErrorCode rc = ErrorFromErrno(errno);
      close(lock_fd);
      return rc;
    }
  }
  ErrorCode rc = kErrorSuccess;
  Loaded loaded = StoreCache::Get().Load(dir, /*reuse=*/false);
  if (loaded.error != kErrorSuccess) {
    rc = loaded.error;  // a broken store is left as it is
  } else {
    // Edit a private copy; the cached tree is shared with readers.
    std::unique_ptr<RegNode> tree = loaded.tree->Clone();
    rc = change(*tree);
    if (rc == kErrorSuccess) {
      const std::string text = internal::SerializeStore(*tree);
      // The temporary file is in the store's own folder, because rename works only within one file
      // system. Process and thread id keep the names of different writers apart.
      const std::string tmp = dir + "/." + kStoreFile + "." + std::to_string(getpid()) + "." +
                              std::to_string(CurrentThreadId()) + ".tmp";
      const int fd =
          open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, file_mode);
      if (fd < 0) {
        rc = ErrorFromErrno(errno);
      } else {
        rc = WriteAll(fd, text);
        // The contents go to disk before the rename, so that after a crash the store's name
        // doesn't lead to a file whose data was still unwritten.
        if (rc == kErrorSuccess && fdatasync(fd) != 0) rc = ErrorFromErrno(errno);
        close(fd);
        const std::string file = dir + "/" + kStoreFile;
        if (rc == kErrorSuccess && rename(tmp.c_str(), file.c_str()) != 0) {
          rc = ErrorFromErrno(errno);
        }
        // After a failure the old store is still in place; only the unfinished temporary file has
        // to go.
        if (rc != kErrorSuccess) unlink(tmp.c_str());
      }
    }
  }
  close(lock_fd);  // releases the lock
  // Requests in this process fire at once instead of waiting for the background thread. By now the
  // lock is released, so other writers don't wait while the snapshots are compared.
  if (rc == kErrorSuccess) CheckNotifications();
  return rc;
}

bool ValidKeyName(std::string_view name) {
  if (name.size() > kMaxKeyNameLength) return false;
  for (char c : name) {
    // Control characters are refused. The cast matters where char is signed: bytes from 0x80 up,
    // as in UTF-8 names, would otherwise be negative and refused too.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool ValidPath(const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (!ValidKeyName(p)) return false;
  }
  return true;
}

// Joins with backslashes, so {"Software", "Fonts"} becomes Software\Fonts; an empty list gives the
// empty string, which stands for the root.
std::string JoinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('\\');
    out += p;
  }
  return out;
}

// Starts at 1 because id 0 marks a handle that is closed or was moved from.
std::atomic<uint64_t> g_next_key_id{1};

// ---- change notification ----

// What a request watches, in a form that compares equal exactly when
// nothing it watches changed.
void AppendSnapshot(const RegNode& node, bool subtree, uint32_t filter, std::string* out) {
  if (filter & kNotifyChangeLastSet) {
    for (const auto& v : node.values) {
      // Lengths are written before names and data, so bytes inside a value can't look like the
      // start of the next one. A value "abc" of type 1 holding "hi" gives "v3:abc1:2:hi".
      out->append("v").append(std::to_string(v.name.size())).append(":").append(v.name);
      out->append(std::to_string(v.type)).append(":").append(std::to_string(v.data.size()));
      out->append(":").append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    }
  }
  for (const auto& [folded, child] : node.subkeys) {
    // The folded name is used, so a key that differs only in letter case looks the same.
    if (filter & kNotifyChangeName) out->append("k").append(folded).append("/");
    if (subtree) {
      out->append("{");
      AppendSnapshot(*child, subtree, filter, out);
      out->append("}");
    }
  }
}

// One armed wait. key_id ties it to the handle that made it, so closing the handle can drop it,
// and `snapshot` is the state later checks are compared with.
struct Request {
  uint64_t key_id;
  std::string dir;
  std::vector<std::string> path;
  bool subtree;
  uint32_t filter;
  Handle event;
  std::string snapshot;
};

std::string SnapshotOf(const std::string& dir, const std::vector<std::string>& path, bool subtree,
                       uint32_t filter) {
  Loaded loaded = StoreCache::Get().Load(dir);
  // The two markers begin with byte 1, while a real snapshot is empty or begins with "v", "k" or
  // "{", so they can't be confused. A watched key that is deleted turns into "gone" and its
  // request fires.
  if (loaded.error != kErrorSuccess) return "\x01unreadable";
  // The tree is shared through the cache, so nothing may be changed through this pointer, and
  // `loaded` has to live as long as the node is used.
  const RegNode* node = FindNode(const_cast<RegNode*>(loaded.tree.get()), path);
  if (!node) return "\x01gone";
  std::string out;
  AppendSnapshot(*node, subtree, filter, &out);
  return out;
}

// Watches the store folders (inotify, and a check every second as a safety
// net for folders that did not exist yet) and fires the requests whose keys
// changed. Its thread starts with the first request. Like the store cache it
// is never destroyed: threads that outlive exit (a logging poll thread
// re-arming its watch, a static key going away) may still call it.
class Notifier {
 public:
  static Notifier& Get() {
    static Notifier* notifier = new Notifier;
    return *notifier;
  }

  void Add(Request request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (inotify_fd_ < 0) inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // A folder that doesn't exist yet can't be watched and isn't recorded, so the next request for
    // it tries again; until then the one-second check finds the changes.
    if (inotify_fd_ >= 0 && !watched_.count(request.dir)) {
      const int wd = inotify_add_watch(inotify_fd_, request.dir.c_str(),
                                       IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE);
      if (wd >= 0) watched_[request.dir] = wd;
    }
    requests_.push_back(std::move(request));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    }
  }

  void RemoveFor(uint64_t key_id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(requests_, [key_id](const Request& r) { return r.key_id == key_id; });
  }

  // Fires what changed; runs on any thread.
  void Check() {
    std::vector<Handle> fire;
    {
      // Held until the fired requests are off the list, so that two threads checking at once can't
      // both fire the same one.
      std::lock_guard<std::mutex> lock(check_mu_);
      std::vector<Request> current;
      {
        std::lock_guard<std::mutex> lock2(mu_);
        current = requests_;
      }
      std::vector<uint64_t> fired;
      for (const auto& r : current) {
        if (SnapshotOf(r.dir, r.path, r.subtree, r.filter) != r.snapshot) {
          fire.push_back(r.event);
          fired.push_back(r.event.value);
        }
      }
      // Requests fire once. They leave the list before their events are set, so a thread that
      // wakes up and arms again with the same event doesn't lose its new request.
      std::lock_guard<std::mutex> lock2(mu_);
      std::erase_if(requests_, [&](const Request& r) {
        return std::find(fired.begin(), fired.end(), r.event.value) != fired.end();
      });
    }
    for (Handle h : fire) SetEvent(h);
  }

 private:
  Notifier() = default;

  void Run() {
    SetCurrentThreadName("RegistryNotify");
    for (;;) {
      int ifd;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ifd = inotify_fd_;
      }
      pollfd fds[1] = {{ifd, POLLIN, 0}};
      // poll skips a negative descriptor, so without inotify this is a plain one-second wait.
      poll(fds, 1, 1000);
      char buf[4096];
      if (ifd >= 0) {
        // The events are only a wake-up, so their contents are thrown away; the descriptor is
        // non-blocking, which ends the loop once the queue is empty. Loading a store opens it
        // read-only and raises none of the watched events, so a check doesn't wake itself.
        while (read(ifd, buf, sizeof(buf)) > 0) {
        }
      }
      Check();
    }
  }

  std::mutex check_mu_;  // one Check at a time; taken before mu_
  std::mutex mu_;
  int inotify_fd_ = -1;
  std::map<std::string, int> watched_;
  std::vector<Request> requests_;
  // Run doesn't return and nobody joins the thread; this works because the Notifier is not
  // destroyed, as destroying a joinable std::thread ends the program.
  std::thread thread_;
};

void CheckNotifications() {
  Notifier::Get().Check();
}

}  // namespace

// The environment is read on each call, so an open handle follows a changed variable at its next
// operation. XDG_CONFIG_HOME counts only as an absolute path; otherwise HOME=/home/u gives
// /home/u/.config/kyxservice/registry.
std::string RegistryRootPath(RegistryRoot root) {
  if (root == RegistryRoot::kMachine) {
    if (const char* dir = EnvOrNull("KYX_REGISTRY_MACHINE_ROOT")) return dir;
    return "/etc/kyxservice/registry";
  }
  if (const char* dir = EnvOrNull("KYX_REGISTRY_USER_ROOT")) return dir;
  const char* xdg = EnvOrNull("XDG_CONFIG_HOME");
  const std::string base = xdg && xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.config";
  return base + "/kyxservice/registry";
}

// Returns an empty string when the store loads, which includes a store that doesn't exist yet.
// Otherwise it prefers the loader's own words and falls back to the text of the error code.
std::string DescribeStoreProblem(RegistryRoot root) {
  Loaded loaded = StoreCache::Get().Load(RegistryRootPath(root));
  if (loaded.error == kErrorSuccess) return "";
  if (!loaded.problem.empty()) return loaded.problem;
  return RegistryRootPath(root) + ": " + ErrorText(loaded.error);
}

RegistryKey::~RegistryKey() {
  Close();
}

// The id moves along with the path, so armed requests now belong to the new handle. Clearing it in
// `other` keeps that handle's destructor from removing them.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : open_(other.open_),
      root_(other.root_),
      path_(std::move(other.path_)),
      access_(other.access_),
      id_(other.id_) {
  other.open_ = false;
  other.id_ = 0;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    // The handle's former key is closed first, which also drops the requests armed through it.
    Close();
    open_ = other.open_;
    root_ = other.root_;
    path_ = std::move(other.path_);
    access_ = other.access_;
    id_ = other.id_;
    other.open_ = false;
    other.id_ = 0;
  }
  return *this;
}

// May be called repeatedly: once the id is 0 there is nothing left to remove, and a handle that
// was not opened doesn't create the Notifier.
void RegistryKey::Close() {
  if (id_ != 0) Notifier::Get().RemoveFor(id_);
  open_ = false;
  id_ = 0;
  path_.clear();
}

// Checks that the key exists now but keeps no pointer to its node, so a key deleted later shows up
// as kErrorKeyDeleted in the calls that use the handle. `access` is only recorded here; the
// handle's methods test it.
ErrorCode RegistryKey::Open(RegistryRoot root, std::string_view path, uint32_t access,
                            RegistryKey* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  const auto parts = SplitPath(path);
  if (!ValidPath(parts)) return kErrorInvalidParameter;
  Loaded loaded = StoreCache::Get().Load(RegistryRootPath(root));
  if (loaded.error != kErrorSuccess) return loaded.error;
  if (!FindNode(const_cast<RegNode*>(loaded.tree.get()), parts)) return kErrorFileNotFound;
  RegistryKey key;
  key.open_ = true;
  key.root_ = root;
  key.path_ = JoinPath(parts);
  key.access_ = access;
  key.id_ = g_next_key_id++;
  *out = std::move(key);
  return kErrorSuccess;
}

ErrorCode RegistryKey::Create(RegistryRoot root, std::string_view path, uint32_t access,
                              RegistryKey* out, bool* created) {
  if (out == nullptr) return kErrorInvalidParameter;
  const auto parts = SplitPath(path);
  if (!ValidPath(parts)) return kErrorInvalidParameter;
  const std::string dir = RegistryRootPath(root);
  // Opening an existing key needs no write access.
  Loaded loaded = StoreCache::Get().Load(dir);
  if (loaded.error != kErrorSuccess) return loaded.error;
  bool made = false;
  if (!FindNode(const_cast<RegNode*>(loaded.tree.get()), parts)) {
    if (ErrorCode rc = CheckWriteAllowed(root, dir, parts, false); rc != kErrorSuccess) return rc;
    // The search is repeated inside the lock, since another process may have created the key after
    // the load above. Missing levels are all made on the way down, keyed by folded name but
    // keeping the caller's spelling.
    ErrorCode rc = Mutate(root, [&](RegNode& tree) {
      RegNode* node = &tree;
      for (const auto& part : parts) {
        auto& slot = node->subkeys[FoldCase(part)];
        if (!slot) {
          slot = std::make_unique<RegNode>();
          slot->name = part;
          made = true;
        }
        node = slot.get();
      }
      // The error makes Mutate skip the write when nothing was missing any more; the caller below
      // treats it as success with `created` false.
      return made ? kErrorSuccess : kErrorAlreadyExists;
    });
    if (rc != kErrorSuccess && rc != kErrorAlreadyExists) return rc;
  }
  if (created) *created = made;
  return Open(root, path, access, out);
}

namespace {
std::string SubPath(const std::string& base, std::string_view sub) {
  // An empty base is the root, and the sub-path is used alone so that it doesn't begin with a
  // backslash.
  if (base.empty()) return std::string(sub);
  return base + "\\" + std::string(sub);
}
}  // namespace

ErrorCode RegistryKey::OpenSubKey(std::string_view path, uint32_t access, RegistryKey* out) const {
  if (!open_) return kErrorInvalidHandle;
  return Open(root_, SubPath(path_, path), access, out);
}

ErrorCode RegistryKey::CreateSubKey(std::string_view path, uint32_t access, RegistryKey* out,
                                    bool* created) const {
  if (!open_) return kErrorInvalidHandle;
  // Asked for even when the subkey exists already and would merely be opened.
  if (!(access_ & kKeyCreateSubKey)) return kErrorAccessDenied;
  return Create(root_, SubPath(path_, path), access, out, created);
}

// With null `data` this only reports type and size. When a 12-byte value meets an 8-byte buffer,
// nothing is copied, *size becomes 12 and the result is kErrorMoreData; `type` is filled in that
// case too.
ErrorCode RegistryKey::QueryValue(std::string_view name, uint32_t* type, void* data,
                                  uint32_t* size) const {
  if (!open_) return kErrorInvalidHandle;
  if (data && !size) return kErrorInvalidParameter;
  if (!(access_ & kKeyQueryValue)) return kErrorAccessDenied;
  Loaded loaded = StoreCache::Get().Load(RegistryRootPath(root_));
  if (loaded.error != kErrorSuccess) return loaded.error;
  const RegNode* node = FindNode(const_cast<RegNode*>(loaded.tree.get()), SplitPath(path_));
  if (!node) return kErrorKeyDeleted;
  const RegValue* v = node->FindValue(name);
  if (!v) return kErrorFileNotFound;
  if (type) *type = v->type;
  const auto needed = static_cast<uint32_t>(v->data.size());
  if (data) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    if (needed) std::memcpy(data, v->data.data(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

ErrorCode RegistryKey::QueryValue(std::string_view name, uint32_t* type,
                                  std::vector<uint8_t>* data) const {
  if (!data) return kErrorInvalidParameter;
  uint32_t size = 0;
  ErrorCode rc = QueryValue(name, type, nullptr, &size);
  if (rc != kErrorSuccess) return rc;
  // The value may change between the two reads; retry until it fits.
  for (;;) {
    data->resize(size);
    rc = QueryValue(name, type, data->data(), &size);
    if (rc != kErrorMoreData) break;
  }
  // The value may also have shrunk since the size was asked: if 12 bytes became 8, the vector is
  // cut to the 8 that were read.
  if (rc == kErrorSuccess) data->resize(size);
  return rc;
}

ErrorCode RegistryKey::SetValue(std::string_view name, uint32_t type,
                                std::span<const uint8_t> data) {
  if (!open_) return kErrorInvalidHandle;
  if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
  if (name.size() > kMaxValueNameLength || data.size() > kMaxValueSize) {
    return kErrorInvalidParameter;
  }
  const auto parts = SplitPath(path_);
  if (ErrorCode rc = CheckWriteAllowed(root_, RegistryRootPath(root_), parts, false);
      rc != kErrorSuccess) {
    return rc;
  }
  // The key is looked up again in the freshly loaded tree. One deleted since the handle was opened
  // is reported and not created anew, while a missing value is added.
  return Mutate(root_, [&](RegNode& tree) {
    RegNode* node = FindNode(&tree, parts);
    if (!node) return kErrorKeyDeleted;
    RegValue* v = node->FindValue(name);
    if (!v) v = node->AddValue(RegValue{std::string(name), 0, {}});
    v->type = type;
    v->data.assign(data.begin(), data.end());
    return kErrorSuccess;
  });
}

ErrorCode RegistryKey::DeleteValue(std::string_view name) {
  if (!open_) return kErrorInvalidHandle;
  if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
  const auto parts = SplitPath(path_);
  if (ErrorCode rc = CheckWriteAllowed(root_, RegistryRootPath(root_), parts, false);
      rc != kErrorSuccess) {
    return rc;
  }
  return Mutate(root_, [&](RegNode& tree) {
    RegNode* node = FindNode(&tree, parts);
    if (!node) return kErrorKeyDeleted;
    // A missing value returns an error, so Mutate leaves the store file as it is.
    return node->RemoveValue(name) ? kErrorSuccess : kErrorFileNotFound;
  });
}

namespace {
// Shared by DeleteKey and DeleteTree, which differ only in whether a key with subkeys may go. The
// sub-path must name something, so a handle can't delete its own key.
ErrorCode DeleteBelow(RegistryRoot root, const std::string& base, std::string_view sub,
                      uint32_t access, bool tree_too) {
  if (!(access & kKeySetValue)) return kErrorAccessDenied;
  auto parts = SplitPath(base);
  const auto sub_parts = SplitPath(sub);
  if (sub_parts.empty() || !ValidPath(sub_parts)) return kErrorInvalidParameter;
  parts.insert(parts.end(), sub_parts.begin(), sub_parts.end());
  // Passing `true` asks about everything below the key too, so Software can't be deleted by an
  // ordinary user even though it may be written to.
  if (ErrorCode rc = CheckWriteAllowed(root, RegistryRootPath(root), parts, true);
      rc != kErrorSuccess) {
    return rc;
  }
  return Mutate(root, [&](RegNode& tree) {
    std::vector<std::string> parent_path(parts.begin(), parts.end() - 1);
    RegNode* parent = FindNode(&tree, parent_path);
    if (!parent) return kErrorFileNotFound;
    auto it = parent->subkeys.find(FoldCase(parts.back()));
    if (it == parent->subkeys.end()) return kErrorFileNotFound;
    if (!tree_too && !it->second->subkeys.empty()) return kErrorAccessDenied;
    // The entry owns its node, so the whole branch below it goes as well.
    parent->subkeys.erase(it);
    return kErrorSuccess;
  });
}
}  // namespace

ErrorCode RegistryKey::DeleteKey(std::string_view path) {
  if (!open_) return kErrorInvalidHandle;
  return DeleteBelow(root_, path_, path, access_, false);
}

ErrorCode RegistryKey::DeleteTree(std::string_view path) {
  if (!open_) return kErrorInvalidHandle;
  return DeleteBelow(root_, path_, path, access_, true);
}

// Callers count up from 0 until kErrorNoMoreItems. The index applies to the store as it is at this
// call, so keys added or deleted between calls can shift the rest.
ErrorCode RegistryKey::EnumKey(uint32_t index, std::string* name) const {
  if (!open_) return kErrorInvalidHandle;
  if (!(access_ & kKeyEnumerateSubKeys)) return kErrorAccessDenied;
  Loaded loaded = StoreCache::Get().Load(RegistryRootPath(root_));
  if (loaded.error != kErrorSuccess) return loaded.error;
  const RegNode* node = FindNode(const_cast<RegNode*>(loaded.tree.get()), SplitPath(path_));
  if (!node) return kErrorKeyDeleted;
  if (index >= node->subkeys.size()) return kErrorNoMoreItems;
  auto it = node->subkeys.begin();
  std::advance(it, index);
  if (name) *name = it->second->name;
  return kErrorSuccess;
}

ErrorCode RegistryKey::EnumValue(uint32_t index, std::string* name, uint32_t* type,
                                 std::vector<uint8_t>* data) const {
  if (!open_) return kErrorInvalidHandle;
  if (!(access_ & kKeyQueryValue)) return kErrorAccessDenied;
  Loaded loaded = StoreCache::Get().Load(RegistryRootPath(root_));
  if (loaded.error != kErrorSuccess) return loaded.error;
  const RegNode* node = FindNode(const_cast<RegNode*>(loaded.tree.get()), SplitPath(path_));
  if (!node) return kErrorKeyDeleted;
  if (index >= node->values.size()) return kErrorNoMoreItems;
  const RegValue& v = node->values[index];
  if (name) *name = v.name;
  if (type) *type = v.type;
  if (data) *data = v.data;
  return kErrorSuccess;
}

// Arms a single wait: after the event is set the request is gone, and the caller has to call again
// to hear of the next change.
ErrorCode RegistryKey::NotifyChange(bool subtree, uint32_t filter, Handle event) {
  if (!open_) return kErrorInvalidHandle;
  if (!(access_ & kKeyNotify)) return kErrorAccessDenied;
  if ((filter & (kNotifyChangeName | kNotifyChangeLastSet)) == 0) return kErrorInvalidParameter;
  // The event must be a live event: setting it is how the request fires.
  Event probe = Event::Adopt(event);
  if (!probe.valid()) return kErrorInvalidHandle;
  // The caller goes on owning the event; the request stores just the handle value.
  probe.Release();
  Request r;
  r.key_id = id_;
  r.dir = RegistryRootPath(root_);
  r.path = SplitPath(path_);
  r.subtree = subtree;
  r.filter = filter;
  r.event = event;
  // Taken before the request is added, so a change that falls between the two steps still differs
  // from this snapshot and fires at the next check.
  r.snapshot = SnapshotOf(r.dir, r.path, subtree, filter);
  if (r.snapshot == "\x01gone") return kErrorKeyDeleted;
  Notifier::Get().Add(std::move(r));
  return kErrorSuccess;
}

}  // namespace kyx::platform
