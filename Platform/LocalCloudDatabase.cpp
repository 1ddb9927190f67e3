/*
 * Keeps cloud records in one SQLite file per container folder, with asset contents as separate
 * files beside it. A save copies its assets under random names without holding mutex_, then takes
 * mutex_, checks and writes the rows in one transaction, commits, and finally unlinks the files
 * that lost their row. A fetch reads the rows back and hands out an asset's path after comparing
 * its size with the stored one. The connection is shared under mutex_, opened on demand and
 * dropped after damage or permission errors, so the next request reopens it. A lock file keeps the
 * cleanup of leftover assets away from copies in progress, also across processes.
 */
#include "Platform/LocalCloudDatabase.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Platform/FileSystem.hpp"

namespace platform {

namespace fs = std::filesystem;
using Code = CloudErrorCode;

namespace {

constexpr const char* databaseFileName = "database.sqlite";
constexpr const char* assetsFolderName = "Assets";
constexpr const char* accountFileName = "account.json";
// Lies in the container folder rather than in Assets, so the cleanup's scan of Assets does not
// meet it.
constexpr const char* assetsLockFileName = "assets.lock";

// Gives two lower-case digits per byte: 16 bytes make the 32 characters isAssetFileName expects, 8
// bytes a 16-character change tag.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (got < raw.size()) {
    auto n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CloudError(Code::internalError, "No random bytes are available.");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    // High half first, so the byte 0xA7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Asset files are named by the database alone; a stored name is accepted only in this form, so a
// damaged or hostile row can never point outside the Assets folder.
bool isAssetFileName(const std::string& name) {
  // 32 digits from randomHex(16) and the six characters of ".asset" make 38. Since the first 32
  // must be hex digits, no slash or ".." gets through.
  if (name.size() != 32 + 6 || name.compare(32, 6, ".asset") != 0) return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Dates are stored as the bare tick count of CloudDate's duration. Changing that duration would
// change the meaning of rows already stored.
std::int64_t dateValue(CloudDate date) { return date.time_since_epoch().count(); }
CloudDate dateFrom(std::int64_t ticks) { return CloudDate(CloudDate::duration(ticks)); }

std::string recordLabel(const CloudRecordID& id) { return "\"" + id.recordName + "\""; }

// ---- SQLite ----

class Statement {
 public:
  // A failed prepare leaves stmt_ null, so nothing is lost when the constructor throws and the
  // destructor does not run.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as randomHex(8) may be
  // passed. The explicit length keeps embedded zero bytes. Parameters count from 1, result columns
  // from 0.
  Statement& bind(int i, const std::string& text) {
    check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // An empty vector may give a null pointer, which SQLite stores as NULL; readValue therefore
  // takes NULL as empty bytes.
  Statement& bindBlob(int i, const std::vector<std::uint8_t>& bytes) {
    check(sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindNull(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // Fills three parameters in a row: with the default, ?1 to ?3, so a caller's own values start at
  // ?4.
  Statement& bindID(const CloudRecordID& id, int first = 1) {
    return bind(first, id.zoneID.zoneName).bind(first + 1, id.zoneID.ownerName).bind(first + 2, id.recordName);
  }

  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, a busy or damaged database for example, becomes a CloudError; fail() does
    // not return, so no value is needed here.
    fail();
  }
  void run() {
    while (step()) {
    }
  }

  // Ask for the type before text() or blob() on the same column, because their conversions can
  // change what SQLite reports.
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string text(int col) const {
    // The text is fetched before its byte count, so that the count belongs to the converted text.
    // NULL reads as an empty string; callers that must tell the two apart check type().
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::vector<std::uint8_t> blob(int col) const {
    // A zero-length blob also comes back as a null pointer and gives an empty vector.
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail();

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The chosen code steers the callers: badDatabase and permissionFailure make them drop the
// connection, and zoneBusy ends a whole modify request instead of one record.
CloudError sqliteError(sqlite3* db, int rc) {
  // Without a handle there is no connection to ask, so the text comes from the result code alone.
  const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code. SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5, which is
  // SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return CloudError(Code::badDatabase, "The cloud database file is damaged: " + text + ".");
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH: return CloudError(Code::permissionFailure, "The cloud database cannot be written: " + text + ".");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return CloudError(Code::zoneBusy, "The cloud database is busy: " + text + ".");
    case SQLITE_FULL: return CloudError(Code::quotaExceeded, "The disk of the cloud database is full: " + text + ".");
    default: return CloudError(Code::internalError, "The cloud database failed: " + text + ".");
  }
}

// Reads the code and text of the connection's latest call, so no other SQLite call may come
// between the failure and this one.
void Statement::fail() { throw sqliteError(db_, sqlite3_errcode(db_)); }

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  // The separate message is dropped because sqliteError takes its text from the connection;
  // freeing null does nothing.
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw sqliteError(db, rc);
}

// Runs at each open, hence IF NOT EXISTS. The value column has no declared type, so SQLite keeps a
// value in the storage class it was bound with, and readValue relies on that to spot damage. No
// foreign keys are declared: whoever deletes a record must delete its fields too.
constexpr const char* schemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS zones(
  zoneName TEXT NOT NULL, ownerName TEXT NOT NULL,
  PRIMARY KEY(zoneName, ownerName));
CREATE TABLE IF NOT EXISTS records(
  zoneName TEXT NOT NULL, ownerName TEXT NOT NULL, recordName TEXT NOT NULL,
  recordType TEXT NOT NULL, changeTag TEXT NOT NULL, created INTEGER NOT NULL, modified INTEGER NOT NULL,
  PRIMARY KEY(zoneName, ownerName, recordName));
CREATE TABLE IF NOT EXISTS fields(
  zoneName TEXT NOT NULL, ownerName TEXT NOT NULL, recordName TEXT NOT NULL,
  key TEXT NOT NULL, type TEXT NOT NULL, value, assetSize INTEGER,
  PRIMARY KEY(zoneName, ownerName, recordName, key));
CREATE TABLE IF NOT EXISTS fieldTypes(
  recordType TEXT NOT NULL, key TEXT NOT NULL, type TEXT NOT NULL,
  PRIMARY KEY(recordType, key));
)sql";

// A copied asset waiting for its record's transaction.
struct StagedAsset {
  // The record field this copy belongs to; modifyRecords looks the file up by it when it writes
  // the field's row.
  std::string key;
  std::string fileName;
  // Added up from the bytes really copied, not from the source's size beforehand, and stored as
  // assetSize for the check at fetch time.
  std::uint64_t size = 0;
};

// Copies `source` into `target` (a new file), reporting the bytes of each chunk.
void copyAsset(const fs::path& source, const fs::path& target, std::size_t chunk,
               const std::function<void(std::uint64_t)>& copied) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // errno is saved first, because building the message may change it.
    int e = errno;
    throw CloudError(Code::assetFileNotFound,
                     "The asset file " + source.filename().string() + " cannot be read: " + std::strerror(e) + ".");
  }
  struct stat info {};
  // The check is made on the open descriptor, so it concerns the very file that is copied.
  // Directories and devices are turned away.
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    throw CloudError(Code::assetFileNotFound, "The asset " + source.filename().string() + " is not a file.");
  }
  // O_EXCL makes a name that is already taken an error, so an existing asset cannot be
  // overwritten.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw CloudError(e == ENOSPC ? Code::quotaExceeded : Code::permissionFailure,
                     "The asset cannot be stored in the cloud database: " + std::string(std::strerror(e)) + ".");
  }
  // Closes both files, removes the partial target and throws, so control does not come back to the
  // loop after a call.
  auto failWith = [&](Code code, const std::string& what) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    throw CloudError(code, what);
  };
  // The kernel copies chunk by chunk (no trip through user space); a file system that cannot
  // (or a source that is no plain file) falls back to read/write.
  std::vector<char> buffer;
  std::uint64_t sinceReport = 0;
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernelCopy) {
      // The null offsets make the kernel use and advance the files' own positions. A later switch
      // to read/write therefore goes on exactly where this stopped.
      n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // Switches for the rest of this file; the continue keeps the failed call's -1 from being
        // counted as a result.
        kernelCopy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        failWith(e == ENOSPC ? Code::quotaExceeded : Code::assetFileNotFound,
                 "The asset file " + source.filename().string() + " cannot be copied: " + std::strerror(e) + ".");
      }
    } else {
      // Allocated only when the fallback is used, and at most 1 MiB. With a chunk of 4 MiB, four
      // full reads make one progress report.
      if (buffer.empty()) buffer.resize(std::min<std::size_t>(chunk, 1 << 20));
      n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        failWith(Code::assetFileNotFound,
                 "The asset file " + source.filename().string() + " cannot be read: " + std::strerror(e) + ".");
      }
      // write may accept only part of the buffer, so the rest is offered again until everything
      // read has been written.
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          int e = errno;
          if (e == EINTR) continue;
          failWith(e == ENOSPC ? Code::quotaExceeded : Code::permissionFailure,
                   "The asset cannot be stored in the cloud database: " + std::string(std::strerror(e)) + ".");
        }
        done += static_cast<std::size_t>(w);
      }
    }
    // Both ways of copying return 0 at the end of the source.
    if (n == 0) break;
    sinceReport += static_cast<std::uint64_t>(n);
    // Short copies are gathered until a chunk is full. With a chunk of 100 and copies of 60, 60
    // and 30 bytes, 120 is reported here and the last 30 after the loop.
    if (sinceReport >= chunk) {
      copied(sinceReport);
      sinceReport = 0;
    }
  }
  // The reported amounts add up to the file's length, which the caller uses as the asset's size.
  // An empty file reports nothing and keeps size 0.
  if (sinceReport) copied(sinceReport);
  ::close(in);
  // No fsync: the record's row is committed only after the whole copy, and every fetch checks the
  // stored size, so a copy cut short (a crash, a full disk) is reported as a torn asset, never
  // handed out; syncing 100 MB would double the upload's time.
  if (::close(out) != 0) {
    ::unlink(target.c_str());
    // A delayed write error can first show when the file is closed. The descriptor is gone even
    // then, so it is not closed a second time.
    throw CloudError(Code::permissionFailure, "The asset could not be written to disk.");
  }
}

// Serves the progress fraction only. A file whose size cannot be read counts as 0 here, and its
// error comes from copyAsset.
std::uint64_t assetBytes(const CloudRecord& record) {
  std::uint64_t total = 0;
  for (const auto& [key, value] : record.fields)
    if (auto* asset = std::get_if<CloudAsset>(&value)) {
      std::error_code ec;
      auto size = fs::file_size(asset->fileURL, ec);
      if (!ec) total += size;
    }
  return total;
}

}  // namespace

// ---- the queue ----

struct LocalCloudDatabase::Queue {
  // Shared with the workers: work may hold the last reference to the database, whose destructor
  // then ends the queue from one of its own threads; that thread is let go rather than joined.
  struct State {
    // Guards jobs and stopping, which the waiting workers test together.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };

  // At least one worker is started, or queued work would wait for ever. The threads capture a copy
  // of the shared state and not the Queue, which may be destroyed before a detached thread ends.
  explicit Queue(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) workers.emplace_back([s = state] { run(s); });
  }
  // Jobs still waiting are run, not dropped: workers leave when the queue is empty, and joining
  // them waits for that.
  ~Queue() {
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
    }
    state->changed.notify_all();
    for (auto& t : workers) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
  void push(std::function<void()> work) {
    {
      std::lock_guard lock(state->mutex);
      state->jobs.push_back(std::move(work));
    }
    // Notified after the lock is let go, so the woken worker does not run straight into a held
    // mutex.
    state->changed.notify_one();
  }
  static void run(const std::shared_ptr<State>& s) {
    for (;;) {
      // Declared inside the loop so that the job, and whatever references it holds, is destroyed
      // before the worker waits again.
      std::function<void()> job;
      {
        std::unique_lock lock(s->mutex);
        // The condition is tested under the lock before sleeping, so a push that came earlier is
        // not missed and a spurious wake-up goes back to waiting.
        s->changed.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
        if (s->jobs.empty()) return;  // stopping, and everything handed in has run
        job = std::move(s->jobs.front());
        s->jobs.pop_front();
      }
      // Runs without the lock, so other workers can take jobs and the job itself may push more. An
      // exception that leaves a job would end the process, so jobs must handle their own.
      job();
    }
  }

  std::shared_ptr<State> state = std::make_shared<State>();
  std::vector<std::thread> workers;
};

// ---- the connection ----

namespace {

// Writers that copy assets hold this lock shared, from before their first copy until after their
// commit; the removal of unused asset files holds it alone. A writer that dies lets go of it with
// its process, so a copy in progress is always under the lock and a file no row names while the
// lock is held alone is provably garbage.
class AssetsLock {
 public:
  // A failed open is only remembered: holdShared turns it into an error, while tryAlone answers
  // false and the cleanup is skipped.
  explicit AssetsLock(const fs::path& folder) {
    fd_ = ::open((folder / assetsLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~AssetsLock() {
    // Closing the descriptor also gives up the lock, so the object's lifetime is the time the lock
    // is held.
    if (fd_ >= 0) ::close(fd_);
  }
  AssetsLock(const AssetsLock&) = delete;
  AssetsLock& operator=(const AssetsLock&) = delete;

  // Waits while a removal runs (it is short). Throws when the lock cannot be held.
  void holdShared() {
    if (fd_ >= 0) {
      int rc = 0;
      do rc = ::flock(fd_, LOCK_SH);
      while (rc != 0 && errno == EINTR);
      if (rc == 0) return;
      error_ = errno;
    }
    throw CloudError(Code::permissionFailure,
                     "The assets of the cloud database cannot be locked: " + std::string(std::strerror(error_)) + ".");
  }
  // Does not wait. The lock belongs to the opened file and not to the process, so a shared hold by
  // another AssetsLock in this same process makes it fail as well.
  bool tryAlone() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

bool hasAssets(const CloudModifyRequest& request) {
  for (const auto& record : request.recordsToSave)
    for (const auto& [key, value] : record.fields)
      if (std::holds_alternative<CloudAsset>(value)) return true;
  return false;
}

// Asset files no row names, left by a writer that died between its copy and its commit (or
// between its commit and removing the files it replaced). Only while no writer copies; files that
// are not named as the database names assets are never touched.
void removeUnusedAssets(sqlite3* db, const fs::path& folder) {
  // The lock must come before the names are read. Otherwise a writer could commit a new asset
  // after the query, and its file would look unused.
  AssetsLock lock(folder);
  if (!lock.tryAlone()) return;
  std::set<std::string> named;
  try {
    Statement q(db, "SELECT value FROM fields WHERE type = 'asset'");
    while (q.step())
      if (q.type(0) == SQLITE_TEXT) named.insert(q.text(0));
  } catch (const CloudError&) {
    // With an incomplete list of names, files still in use would look unused, so nothing is
    // removed.
    return;
  }
  std::error_code ec;
  // The forms with an error code are used so that an unreadable folder ends the scan without
  // failing the open that called it.
  for (fs::directory_iterator it(folder / assetsFolderName, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code ignored;
    // is_regular_file follows links, hence the separate test that leaves symbolic links alone.
    if (isAssetFileName(name) && !named.count(name) && it->is_regular_file(ignored) && !it->is_symlink(ignored))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

struct LocalCloudDatabase::Connection {
  sqlite3* db = nullptr;
  // Closing null does nothing, so a Connection whose open failed can be destroyed like the others.
  ~Connection() { sqlite3_close_v2(db); }
};

namespace {

// One transaction: BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy time-out
// for another process), so no request can fail half-way on a lock it could not upgrade.
class Transaction {
 public:
  // When BEGIN fails, the constructor throws and the destructor does not run, so nothing is rolled
  // back that was not begun.
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Calls SQLite directly, because exec() could throw out of a destructor. Leaving the scope
    // without commit() undoes the work.
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

bool zoneExists(sqlite3* db, const CloudZoneID& zone) {
  Statement q(db, "SELECT 1 FROM zones WHERE zoneName = ?1 AND ownerName = ?2");
  q.bind(1, zone.zoneName).bind(2, zone.ownerName);
  return q.step();
}

struct StoredHead {
  std::string recordType;
  std::string changeTag;
  // Carried over when the record is saved again, so the creation date survives the replacement of
  // its row.
  std::int64_t created = 0;
};

std::optional<StoredHead> storedHead(sqlite3* db, const CloudRecordID& id) {
  Statement q(
      db,
      "SELECT recordType, changeTag, created FROM records WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3");
  q.bindID(id);
  if (!q.step()) return std::nullopt;
  return StoredHead{q.text(0), q.text(1), q.integer(2)};
}

// The asset files a record's rows refer to (only well-formed names).
std::vector<std::string> assetFilesOf(sqlite3* db, const CloudRecordID& id,
                                      const std::optional<std::string>& key = {}) {
  // With a key, the search is limited to that one field, as a changedKeys save needs; without one,
  // it covers the whole record.
  std::vector<std::string> files;
  Statement q(db, key ? "SELECT value FROM fields WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3 AND "
                        "type = 'asset' AND key = ?4"
                      : "SELECT value FROM fields WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3 AND "
                        "type = 'asset'");
  q.bindID(id);
  if (key) q.bind(4, *key);
  while (q.step())
    if (q.type(0) == SQLITE_TEXT && isAssetFileName(q.text(0))) files.push_back(q.text(0));
  return files;
}

// The stored type of a field of a record type; the first save of a field decides it.
std::optional<std::string> declaredType(sqlite3* db, const std::string& recordType, const std::string& key) {
  Statement q(db, "SELECT type FROM fieldTypes WHERE recordType = ?1 AND key = ?2");
  q.bind(1, recordType).bind(2, key);
  // No row means that the field has not been saved for this record type yet; modifyRecords then
  // declares it.
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

}  // namespace

// ---- creation ----

std::optional<fs::path> LocalCloudDatabase::containerFolder(const fs::path& root, const std::string& containerID) {
  // The identifier becomes a single path component, so names that would leave or equal the root
  // are refused. A zero byte would cut the path short in a system call. The refusal shows later,
  // as badContainer from the requests.
  if (containerID.empty() || containerID == "." || containerID == ".." || containerID.find('/') != std::string::npos ||
      containerID.find('\0') != std::string::npos)
    return std::nullopt;
  return root / containerID;
}

fs::path LocalCloudDatabase::defaultRootFolder() {
  // A variable that is set but empty counts as not set.
  if (const char* dir = std::getenv("LARKSPIRE_CLOUD_DIR"); dir && *dir) return fs::path(dir);
  return dataHome() / "LarkspireServer" / "CloudDatabase";
}

// Needs no open database. accountStatus() reads the file at each call, so a change is seen without
// reopening anything.
void LocalCloudDatabase::setAccountStatus(const fs::path& containerFolder, CloudAccountStatus status) {
  std::error_code ec;
  fs::create_directories(containerFolder, ec);
  nlohmann::json file = {{"accountStatus", accountStatusName(status)}};
  writeFileAtomically(containerFolder / accountFileName, file.dump(2) + "\n");
}

// Opens nothing on disk. A bad identifier or an unusable folder is reported by the first request
// and not here.
std::shared_ptr<LocalCloudDatabase> LocalCloudDatabase::create(const fs::path& root, const std::string& containerID,
                                                               Options options) {
  return std::shared_ptr<LocalCloudDatabase>(
      new LocalCloudDatabase(containerFolder(root, containerID), containerID, options));
}

std::shared_ptr<LocalCloudDatabase> LocalCloudDatabase::create(const fs::path& root, const std::string& containerID) {
  return create(root, containerID, Options{});
}

LocalCloudDatabase::LocalCloudDatabase(std::optional<fs::path> folder, std::string containerID, Options options)
    : folder_(std::move(folder)),
      containerID_(std::move(containerID)),
      options_(options),
      queue_(std::make_unique<Queue>(options.queueThreads)) {}

LocalCloudDatabase::~LocalCloudDatabase() {
  // The queue's work may still use the connection: end it first.
  queue_.reset();
}

void LocalCloudDatabase::enqueue(std::function<void()> work) { queue_->push(std::move(work)); }

// ---- helpers on the connection (called with mutex_ held) ----

namespace {

// Returns an open handle that the caller must close. On failure it closes the handle itself and
// throws.
sqlite3* openDatabase(const fs::path& folder, std::chrono::milliseconds busyTimeout) {
  std::error_code ec;
  // Creating Assets also creates the container folder and the root above it; folders that exist
  // already are no error.
  fs::create_directories(folder / assetsFolderName, ec);
  if (ec)
    throw CloudError(Code::permissionFailure,
                     "The cloud database folder " + folder.string() + " cannot be created: " + ec.message() + ".");
  // An existing folder passes the step above even when it is read-only, so write access is asked
  // for separately.
  if (::access(folder.c_str(), W_OK) != 0)
    throw CloudError(Code::permissionFailure, "The cloud database folder " + folder.string() + " is not writable.");
  sqlite3* db = nullptr;
  const auto file = (folder / databaseFileName).string();
  // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ must be held whenever the
  // handle is used.
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built before closing because its text belongs to the handle. A failed open
    // usually still yields a handle that must be closed.
    auto error = sqliteError(db, rc);
    sqlite3_close_v2(db);
    throw error;
  }
  try {
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
    // With a write-ahead log, readers and a writer in different processes do not block each other.
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=NORMAL");
    exec(db, "PRAGMA foreign_keys=OFF");
    exec(db, schemaSQL);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

}  // namespace

// Every request: the container must be a plain folder name, and the connection is (re)opened on
// demand, so a folder made writable again is picked up. Called with mutex_ held.
sqlite3* LocalCloudDatabase::requireConnection() {
  // folder_ is empty when containerFolder refused the identifier; callers may use *folder_ once
  // this function has returned.
  if (!folder_)
    throw CloudError(Code::badContainer,
                     "The container identifier \"" + containerID_ + "\" cannot name a folder of the cloud database.");
  if (!connection_) {
    // Kept local until both the open and the cleanup are done. If opening throws, connection_
    // stays empty and the next request tries again.
    auto connection = std::make_unique<Connection>();
    connection->db = openDatabase(*folder_, options_.busyTimeout);
    // Runs once per open and not per request. It is skipped when a writer holds the assets lock.
    removeUnusedAssets(connection->db, *folder_);
    connection_ = std::move(connection);
  }
  return connection_->db;
}

// Uses neither the connection nor mutex_, so it answers while a long request runs. A missing file
// means available; one that is unreadable, malformed or holds an unknown name gives
// couldNotDetermine.
CloudAccountStatus LocalCloudDatabase::accountStatus() {
  if (!folder_)
    throw CloudError(Code::badContainer,
                     "The container identifier \"" + containerID_ + "\" cannot name a folder of the cloud database.");
  const auto file = *folder_ / accountFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return CloudAccountStatus::available;
  auto text = readFile(file);
  if (!text) return CloudAccountStatus::couldNotDetermine;
  // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
  // is_object test.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("accountStatus") || !json["accountStatus"].is_string())
    return CloudAccountStatus::couldNotDetermine;
  return accountStatusNamed(json["accountStatus"].get<std::string>()).value_or(CloudAccountStatus::couldNotDetermine);
}

// Saving a zone that exists already succeeds and changes nothing.
void LocalCloudDatabase::saveZone(const CloudZoneID& zone) {
  std::lock_guard lock(mutex_);
  requireConnection();
  try {
    Transaction tx(connection_->db);
    Statement(connection_->db, "INSERT OR IGNORE INTO zones(zoneName, ownerName) VALUES(?1, ?2)")
        .bind(1, zone.zoneName)
        .bind(2, zone.ownerName)
        .run();
    tx.commit();
  } catch (const CloudError& e) {
    // By the time this runs, unwinding has destroyed tx and rolled it back, so the connection can
    // be dropped. The next request opens a new one.
    if (e.code() == Code::badDatabase || e.code() == Code::permissionFailure) connection_.reset();
    throw;
  }
}

namespace {

// Compares the declared type with the storage class SQLite really holds. Without that, SQLite
// would quietly convert, and text in an integer field would read as 0.
CloudValue readValue(const Statement& q, int typeCol, int valueCol, int sizeCol, const fs::path& assets,
                     const CloudRecordID& id, const std::string& key) {
  // Builds the error and leaves the throwing to the caller.
  auto damaged = [&](const std::string& why) {
    return CloudError(Code::internalError,
                      "The field \"" + key + "\" of record " + recordLabel(id) + " is damaged: " + why + ".",
                      std::nullopt, {}, id);
  };
  auto type = valueTypeNamed(q.text(typeCol));
  if (!type) throw damaged("unknown type");
  // Taken before the value is read, since reading may convert the column.
  const int storage = q.type(valueCol);
  switch (*type) {
    case CloudValueType::text:
      if (storage != SQLITE_TEXT) throw damaged("not text");
      return q.text(valueCol);
    case CloudValueType::integer:
      if (storage != SQLITE_INTEGER) throw damaged("not an integer");
      return q.integer(valueCol);
    case CloudValueType::real:
      // A whole number is accepted too: a stored 3 reads as 3.0.
      if (storage != SQLITE_FLOAT && storage != SQLITE_INTEGER) throw damaged("not a number");
      return q.real(valueCol);
    case CloudValueType::date:
      if (storage != SQLITE_INTEGER) throw damaged("not a date");
      return dateFrom(q.integer(valueCol));
    case CloudValueType::bytes:
      if (storage != SQLITE_BLOB && storage != SQLITE_NULL) throw damaged("not bytes");
      return q.blob(valueCol);
    case CloudValueType::asset: {
      const auto name = q.text(valueCol);
      if (storage != SQLITE_TEXT || !isAssetFileName(name)) throw damaged("no asset file name");
      const auto file = assets / name;
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      // If 4096 bytes were recorded and 1000 are on disk, the error says "is incomplete (1000 of
      // 4096 bytes)". A missing file is told apart by ec.
      if (ec || q.type(sizeCol) != SQLITE_INTEGER || size != static_cast<std::uintmax_t>(q.integer(sizeCol)))
        throw CloudError(Code::assetNotAvailable,
                         "The asset \"" + key + "\" of record " + recordLabel(id) +
                             (ec ? " is missing."
                                 : " is incomplete (" + std::to_string(size) + " of " +
                                       std::to_string(q.integer(sizeCol)) + " bytes)."),
                         std::nullopt, {}, id);
      // The path is the database's own file and not a copy. It is valid until a later save or
      // delete of the record unlinks it.
      return CloudAsset{file};
    }
  }
  throw damaged("unknown type");
}

CloudRecord readRecord(sqlite3* db, const CloudRecordID& id, const fs::path& assets) {
  Statement head(db,
                 "SELECT recordType, changeTag, created, modified FROM records WHERE zoneName = ?1 AND "
                 "ownerName = ?2 AND recordName = ?3");
  head.bindID(id);
  // A missing row has two causes, and the zone is looked up only now to tell them apart.
  if (!head.step()) {
    if (!zoneExists(db, id.zoneID))
      throw CloudError(Code::zoneNotFound, "Zone \"" + id.zoneID.zoneName + "\" does not exist.", std::nullopt, {}, id);
    throw CloudError(Code::unknownItem, "Record " + recordLabel(id) + " does not exist.", std::nullopt, {}, id);
  }
  CloudRecord record(head.text(0), id);
  record.recordChangeTag = head.text(1);
  record.creationDate = dateFrom(head.integer(2));
  record.modificationDate = dateFrom(head.integer(3));
  Statement fields(db,
                   "SELECT key, type, value, assetSize FROM fields WHERE zoneName = ?1 AND ownerName = ?2 AND "
                   "recordName = ?3 ORDER BY key");
  fields.bindID(id);
  while (fields.step()) {
    auto key = fields.text(0);
    // A field that cannot be read throws, so the caller gets a whole record or an error, not a
    // partial record.
    record.fields.emplace(key, readValue(fields, 1, 2, 3, assets, id, key));
  }
  return record;
}

}  // namespace

CloudRecord LocalCloudDatabase::fetchRecord(const CloudRecordID& id) {
  std::lock_guard lock(mutex_);
  requireConnection();
  try {
    // A read transaction: the record's rows come from one state of the database.
    exec(connection_->db, "BEGIN");
    // Ends the read transaction on return and on a throw alike. It is created after BEGIN has
    // succeeded, and readRecord's statements are finalized before it runs.
    struct End {
      sqlite3* db;
      ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{connection_->db};
    return readRecord(connection_->db, id, *folder_ / assetsFolderName);
  } catch (const CloudError& e) {
    if (e.code() == Code::badDatabase || e.code() == Code::permissionFailure) connection_.reset();
    throw;
  }
}

// Errors of single records are put in the result, while errors of the database as a whole are
// thrown. Saves come before deletes in the same transaction, so a record named in both ends up
// deleted.
CloudModifyResult LocalCloudDatabase::modifyRecords(const CloudModifyRequest& request) {
  const fs::path assets = folder_ ? *folder_ / assetsFolderName : fs::path();
  {
    // Fail the whole request early when the container cannot be opened.
    std::lock_guard lock(mutex_);
    requireConnection();
  }

  // Held from before the first copy until after the commit, so that a removal of unused asset
  // files leaves the copies alone.
  std::optional<AssetsLock> copying;
  if (hasAssets(request)) {
    // *folder_ is set here, because requireConnection above throws when it is not.
    copying.emplace(*folder_);
    copying->holdShared();
  }

  // Copy the assets first, outside the connection's turn: a long upload holds up no other request.
  std::vector<std::optional<CloudError>> failures(request.recordsToSave.size());
  // Both vectors run parallel to recordsToSave: index i stands for the same record in the copy
  // loop, the transaction and the final cleanup.
  std::vector<std::vector<StagedAsset>> staged(request.recordsToSave.size());
  std::vector<std::string> newFiles;  // removed again unless committed
  auto removeFiles = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) ::unlink((assets / name).c_str());
  };
  for (std::size_t i = 0; i < request.recordsToSave.size(); ++i) {
    const auto& record = request.recordsToSave[i];
    const std::uint64_t total = assetBytes(record);
    std::uint64_t copied = 0;
    try {
      for (const auto& [key, value] : record.fields) {
        const auto* asset = std::get_if<CloudAsset>(&value);
        if (!asset) continue;
        // Even a file of this database (a fetched record saved again) is copied: a record never
        // shares its asset file with another, so deleting one cannot tear the other.
        StagedAsset s{key, randomHex(16) + ".asset", 0};
        const auto target = assets / s.fileName;
        copyAsset(asset->fileURL, target, options_.progressChunk, [&](std::uint64_t n) {
          // copied runs over the record's assets together, s.size over one. With assets of 30 and
          // 70 bytes, progress is 0.3 after the first. The cap at 1.0 covers a source that grew
          // after it was measured.
          copied += n;
          s.size += n;
          if (request.perRecordProgress && total > 0)
            request.perRecordProgress(record.recordID, std::min(1.0, double(copied) / double(total)));
        });
        // Listed only after a complete copy; copyAsset removes its own partial file when it
        // reports a failure.
        newFiles.push_back(s.fileName);
        staged[i].push_back(std::move(s));
      }
    } catch (const CloudError& e) {
      // Ends the copying for this record alone. Assets of it copied before the failure stay in
      // newFiles and are removed at the end.
      failures[i] = CloudError(e.code(), e.what(), std::nullopt, {}, record.recordID);
    }
    // Sent once the copies are done and before the transaction, so 1.0 does not mean that the
    // record is committed. Records without assets get this one report.
    if (!failures[i] && request.perRecordProgress) request.perRecordProgress(record.recordID, 1.0);
  }

  std::lock_guard lock(mutex_);
  std::vector<std::string> obsoleteFiles;  // removed once committed
  CloudModifyResult result;
  try {
    // Another request may have dropped the connection during the copies. If it is reopened here,
    // the cleanup finds our shared lock and leaves the new copies alone.
    requireConnection();
    sqlite3* db = connection_->db;
    Transaction tx(db);
    // Taken once, so the records saved by one request share their modification date.
    const auto now = std::chrono::system_clock::now();
    const auto nowTicks = dateValue(std::chrono::time_point_cast<CloudDate::duration>(now));

    for (std::size_t i = 0; i < request.recordsToSave.size(); ++i) {
      const auto& record = request.recordsToSave[i];
      // A record whose copy failed starts with that error and skips the database work below.
      CloudSaveResult item{record.recordID, std::nullopt, failures[i]};
      if (!item.error) {
        // A savepoint per record: a record that fails leaves nothing of itself behind.
        exec(db, "SAVEPOINT record");
        try {
          if (!zoneExists(db, record.recordID.zoneID))
            throw CloudError(Code::zoneNotFound, "Zone \"" + record.recordID.zoneID.zoneName + "\" does not exist.",
                             std::nullopt, {}, record.recordID);
          if (record.recordType.empty())
            throw CloudError(Code::invalidArguments, "Record " + recordLabel(record.recordID) + " has no type.",
                             std::nullopt, {}, record.recordID);
          auto head = storedHead(db, record.recordID);
          if (head && head->recordType != record.recordType)
            throw CloudError(Code::invalidArguments,
                             "Record " + recordLabel(record.recordID) + " is stored as type \"" + head->recordType +
                                 "\", not \"" + record.recordType + "\".",
                             std::nullopt, {}, record.recordID);
          // Each save writes a new random tag. If two clients fetched the same version, the first
          // save changes the tag and the second fails here. A record not stored yet has no tag to
          // compare.
          if (head && request.savePolicy == CloudSavePolicy::ifServerRecordUnchanged &&
              record.recordChangeTag != head->changeTag)
            throw CloudError(Code::serverRecordChanged,
                             "Record " + recordLabel(record.recordID) + " was changed on the server.", std::nullopt, {},
                             record.recordID);
          for (const auto& [key, value] : record.fields) {
            const std::string type = typeName(typeOf(value));
            // Field types are kept per record type, not per zone or record. The declaration is
            // made inside the savepoint, so a record that fails takes its new declarations back
            // with it.
            auto declared = declaredType(db, record.recordType, key);
            if (declared && *declared != type)
              throw CloudError(Code::invalidArguments,
                               "Invalid attempt to set value type " + type + " for field \"" + key + "\" for type \"" +
                                   record.recordType + "\", defined to be: " + *declared + ".",
                               std::nullopt, {}, record.recordID);
            if (!declared)
              Statement(db, "INSERT INTO fieldTypes(recordType, key, type) VALUES(?1, ?2, ?3)")
                  .bind(1, record.recordType)
                  .bind(2, key)
                  .bind(3, type)
                  .run();
          }
          std::vector<std::string> replaced;
          // With a and b stored and a save that holds only a, this branch leaves just a, while
          // changedKeys keeps b as well.
          if (head && request.savePolicy != CloudSavePolicy::changedKeys) {
            // The names must be read before the DELETE, which removes the rows that hold them.
            replaced = assetFilesOf(db, record.recordID);
            Statement(db, "DELETE FROM fields WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3")
                .bindID(record.recordID)
                .run();
          } else if (head) {
            for (const auto& [key, value] : record.fields)
              for (auto& f : assetFilesOf(db, record.recordID, key)) replaced.push_back(f);
          }
          // Replaces the row with the same primary key. That is why the old creation date has to
          // be written again, while a new record gets the current time.
          Statement(db,
                    "INSERT OR REPLACE INTO records(zoneName, ownerName, recordName, recordType, changeTag, "
                    "created, modified) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
              .bindID(record.recordID)
              .bind(4, record.recordType)
              .bind(5, randomHex(8))
              .bind(6, head ? head->created : nowTicks)
              .bind(7, nowTicks)
              .run();
          for (const auto& field : record.fields) {
            // Named references rather than a structured binding: the lambda below captures the
            // key, which clang 14 (the fuzz build) cannot do with a binding.
            const auto& key = field.first;
            const auto& value = field.second;
            Statement insert(db,
                             "INSERT OR REPLACE INTO fields(zoneName, ownerName, recordName, key, type, value, "
                             "assetSize) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            insert.bindID(record.recordID).bind(4, key).bind(5, std::string(typeName(typeOf(value))));
            // The size stays NULL except for an asset, whose branch below binds parameter 7 again.
            insert.bindNull(7);
            std::visit(
                [&](const auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, std::string>)
                    insert.bind(6, v);
                  else if constexpr (std::is_same_v<V, std::int64_t>)
                    insert.bind(6, v);
                  else if constexpr (std::is_same_v<V, double>)
                    insert.bind(6, v);
                  else if constexpr (std::is_same_v<V, CloudDate>)
                    insert.bind(6, dateValue(v));
                  else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>)
                    insert.bindBlob(6, v);
                  else {
                    // The row gets the name and size of our copy, not the caller's path. The entry
                    // is there because records with a failed copy do not get this far.
                    for (const auto& s : staged[i])
                      if (s.key == key) {
                        insert.bind(6, s.fileName);
                        insert.bind(7, static_cast<std::int64_t>(s.size));
                      }
                  }
                },
                value);
            insert.run();
          }
          // Reading back gives the caller the new tag, the dates and any fields kept by
          // changedKeys. It also checks asset sizes on disk, so an incomplete copy fails the
          // record here.
          item.record = readRecord(db, record.recordID, assets);
          exec(db, "RELEASE record");
          // Noted after the release, so a record that fails keeps its old files.
          obsoleteFiles.insert(obsoleteFiles.end(), replaced.begin(), replaced.end());
        } catch (const CloudError& e) {
          // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it
          // closes it before the next record opens one.
          exec(db, "ROLLBACK TO record");
          exec(db, "RELEASE record");
          // These errors concern the database and not this record, so the whole request is given
          // up; others stay with their record.
          if (e.code() == Code::badDatabase || e.code() == Code::permissionFailure || e.code() == Code::zoneBusy) throw;
          item.error = e.recordID() ? e : CloudError(e.code(), e.what(), std::nullopt, {}, record.recordID);
        }
      }
      result.saveResults.push_back(std::move(item));
    }

    for (const auto& id : request.recordIDsToDelete) {
      CloudDeleteResult item{id, std::nullopt};
      if (!zoneExists(db, id.zoneID)) {
        item.error =
            CloudError(Code::zoneNotFound, "Zone \"" + id.zoneID.zoneName + "\" does not exist.", std::nullopt, {}, id);
      } else if (!storedHead(db, id)) {
        item.error =
            CloudError(Code::unknownItem, "Record " + recordLabel(id) + " does not exist.", std::nullopt, {}, id);
      } else {
        // Read before the rows go, as with a save; the files themselves are unlinked after the
        // commit.
        for (auto& f : assetFilesOf(db, id)) obsoleteFiles.push_back(f);
        Statement(db, "DELETE FROM fields WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3").bindID(id).run();
        Statement(db, "DELETE FROM records WHERE zoneName = ?1 AND ownerName = ?2 AND recordName = ?3").bindID(id).run();
      }
      result.deleteResults.push_back(std::move(item));
    }

    if (request.atomic) {
      bool failed = false;
      for (const auto& r : result.saveResults) failed = failed || r.error;
      // Deleting a record that does not exist leaves an atomic request intact, and its result
      // still says unknownItem. A missing zone does fail it.
      for (const auto& r : result.deleteResults) failed = failed || (r.error && r.error->code() != Code::unknownItem);
      if (failed) {
        // All or nothing: the records that would have succeeded fail as part of the batch.
        for (auto& r : result.saveResults)
          if (!r.error) {
            // The record read back describes a state that is about to be rolled back, so it must
            // not reach the caller.
            r.record.reset();
            r.error = CloudError(Code::batchRequestFailed, "Another record of the atomic request failed.", std::nullopt,
                                 {}, r.recordID);
          }
        for (auto& r : result.deleteResults)
          if (!r.error)
            r.error = CloudError(Code::batchRequestFailed, "Another record of the atomic request failed.", std::nullopt,
                                 {}, r.recordID);
        // Only the new copies go. obsoleteFiles are left in place, because after the rollback
        // their rows still name them.
        removeFiles(newFiles);
        return result;  // the transaction rolls back
      }
    }
    tx.commit();
  } catch (const CloudError& e) {
    // tx is rolled back already, so no row refers to the new copies.
    removeFiles(newFiles);
    if (e.code() == Code::badDatabase || e.code() == Code::permissionFailure) connection_.reset();
    throw;
  }

  // Files of records that failed were never referenced.
  std::set<std::string> used;
  // Reached after a successful commit. In a request that is not atomic, some records may have
  // failed, and their copies are missing from this set.
  for (std::size_t i = 0; i < result.saveResults.size(); ++i)
    if (!result.saveResults[i].error)
      for (const auto& s : staged[i]) used.insert(s.fileName);
  for (const auto& f : newFiles)
    if (!used.count(f)) ::unlink((assets / f).c_str());
  // Old files are unlinked after the commit. Had they gone earlier, a failed commit would leave
  // rows that name missing files.
  removeFiles(obsoleteFiles);
  return result;
}

}  // namespace platform
