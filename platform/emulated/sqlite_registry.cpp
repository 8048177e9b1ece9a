// The emulated PC's registry, kept in an SQLite database.
//
// Keys form a tree in table `keys` (id, parent, name, folded name); values sit
// in `vals` keyed by (key, folded name). Names are stored as UTF-16 so that
// any name the program gives comes back unchanged; the folded name is stored
// big-endian so that SQLite's byte order is the order of the folded code
// units, which is the enumeration order. Key ids are never reused, so a handle
// to a deleted key keeps answering ERROR_KEY_DELETED even after a key of the
// same name was made again.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

constexpr int kFormat = 1;
constexpr const char* kApplication = "tavrel registry";

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

constexpr int32_t kErrorNoAccess = 998;

constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE | kWriteDac | kWriteOwner;
constexpr uint32_t kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// Where a key sits, as far as the 32/64-bit views care. SharedPath is a key
// of SOFTWARE on the way down to a shared key (SOFTWARE\Microsoft\Windows):
// itself it has two copies, but something below it has one only.
enum class Place { Plain, MachineRoot, Software, SharedPath, Classes };

// Children of HKLM\SOFTWARE\Classes that have a 32-bit copy of their own.
constexpr std::array<std::u16string_view, 5> kRedirectedClasses = {
    u"CLSID", u"DIRECTSHOW", u"INTERFACE", u"MEDIA TYPE", u"MEDIAFOUNDATION"};

// Keys below HKLM\SOFTWARE that both views share (Windows 7 and later):
// a 32-bit program reads and writes the same key as a 64-bit one, and so
// everywhere below it.
constexpr std::u16string_view kSharedKeys[] = {
    u"Clients",
    u"Policies",
    u"RegisteredApplications",
    u"Microsoft\\COM3",
    u"Microsoft\\Cryptography\\Calais\\Current",
    u"Microsoft\\Cryptography\\Calais\\Readers",
    u"Microsoft\\Cryptography\\Services",
    u"Microsoft\\CTF\\SystemShared",
    u"Microsoft\\CTF\\TIP",
    u"Microsoft\\DFS",
    u"Microsoft\\Driver Signing",
    u"Microsoft\\EnterpriseCertificates",
    u"Microsoft\\EventSystem",
    u"Microsoft\\MSMQ",
    u"Microsoft\\Non-Driver Signing",
    u"Microsoft\\Notepad\\DefaultFonts",
    u"Microsoft\\OLE",
    u"Microsoft\\RAS",
    u"Microsoft\\RPC",
    u"Microsoft\\Shared Tools\\MSInfo",
    u"Microsoft\\SystemCertificates",
    u"Microsoft\\TermServLicensing",
    u"Microsoft\\Transaction Server",
    u"Microsoft\\Windows\\CurrentVersion\\App Paths",
    u"Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cursors\\Schemes",
    u"Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers",
    u"Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons",
    u"Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap",
    u"Microsoft\\Windows\\CurrentVersion\\Group Policy",
    u"Microsoft\\Windows\\CurrentVersion\\Policies",
    u"Microsoft\\Windows\\CurrentVersion\\PreviewHandlers",
    u"Microsoft\\Windows\\CurrentVersion\\Setup",
    u"Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations",
    u"Microsoft\\Windows NT\\CurrentVersion\\Console",
    u"Microsoft\\Windows NT\\CurrentVersion\\FontDpi",
    u"Microsoft\\Windows NT\\CurrentVersion\\FontLink",
    u"Microsoft\\Windows NT\\CurrentVersion\\FontMapper",
    u"Microsoft\\Windows NT\\CurrentVersion\\Fonts",
    u"Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes",
    u"Microsoft\\Windows NT\\CurrentVersion\\Gre_Initialize",
    u"Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
    u"Microsoft\\Windows NT\\CurrentVersion\\LanguagePack",
    u"Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
    u"Microsoft\\Windows NT\\CurrentVersion\\Perflib",
    u"Microsoft\\Windows NT\\CurrentVersion\\Ports",
    u"Microsoft\\Windows NT\\CurrentVersion\\Print",
    u"Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
    u"Microsoft\\Windows NT\\CurrentVersion\\Time Zones",
};

// The shared keys as a tree of folded names below SOFTWARE (node 0), so that
// a path is matched while it is mapped, name by name, without a query.
struct SharedNode {
  WString name;  // as Windows spells it, for keys made on the way
  WString fold;
  int parent;
  bool shared;  // the end of a shared path
  std::vector<int> children;
};

int SharedChild(const std::vector<SharedNode>& tree, int node, WStringView fold) {
  for (int child : tree[static_cast<size_t>(node)].children)
    if (tree[static_cast<size_t>(child)].fold == fold) return child;
  return -1;
}

const std::vector<SharedNode>& SharedTree() {
  static const std::vector<SharedNode> tree = [] {
    std::vector<SharedNode> t{{u"SOFTWARE", u"SOFTWARE", -1, false, {}}};
    for (WStringView path : kSharedKeys) {
      int at = 0;
      for (size_t start = 0;;) {
        size_t end = path.find(u'\\', start);
        WStringView part =
            path.substr(start, end == WStringView::npos ? WStringView::npos : end - start);
        WString fold = FoldCase(part);
        int child = SharedChild(t, at, fold);
        if (child < 0) {
          child = static_cast<int>(t.size());
          t.push_back({WString(part), std::move(fold), at, false, {}});
          t[static_cast<size_t>(at)].children.push_back(child);
        }
        at = child;
        if (end == WStringView::npos) break;
        start = end + 1;
      }
      t[static_cast<size_t>(at)].shared = true;
    }
    return t;
  }();
  return tree;
}

// Whether folds[from..] leads from `node` to a shared key.
bool ReachesShared(int node, const std::vector<WString>& folds, size_t from) {
  const auto& tree = SharedTree();
  for (size_t i = from; i < folds.size(); ++i) {
    node = SharedChild(tree, node, folds[i]);
    if (node < 0) return false;
    if (tree[static_cast<size_t>(node)].shared) return true;
  }
  return false;
}

std::string NameBlob(WStringView name) {
  std::string out(name.size() * 2, '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    out[2 * i] = static_cast<char>(name[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  return out;
}

// Folded names are compared as blobs: big-endian makes memcmp order the
// order of code units.
std::string FoldedBlob(WStringView folded) {
  std::string out(folded.size() * 2, '\0');
  for (size_t i = 0; i < folded.size(); ++i) {
    out[2 * i] = static_cast<char>(folded[i] >> 8);
    out[2 * i + 1] = static_cast<char>(folded[i] & 0xFF);
  }
  return out;
}

WString NameFromBlob(const void* blob, int bytes) {
  WString out;
  if (!blob || bytes <= 0) return out;
  const auto* p = static_cast<const uint8_t*>(blob);
  out.resize(static_cast<size_t>(bytes) / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  return out;
}

int32_t DbError(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

enum StmtId {
  kFindKey,
  kKeyExists,
  kInsertKey,
  kHasSubkeys,
  kDeleteKey,
  kDeleteKeyValues,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kEnumKey,
  kEnumValue,
  kCountKeys,
  kCountValues,
  kEnumKeyView32,
  kCountKeysView32,
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kStmtCount
};

constexpr std::array<const char*, kStmtCount> kSql = {
    "SELECT id FROM keys WHERE parent=?1 AND fold=?2",
    "SELECT 1 FROM keys WHERE id=?1",
    "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "DELETE FROM keys WHERE id=?1",
    "DELETE FROM vals WHERE key=?1",
    "SELECT type, data FROM vals WHERE key=?1 AND fold=?2",
    "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND fold=?2",
    "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT count(*) FROM keys WHERE parent=?1",
    "SELECT count(*) FROM vals WHERE key=?1",
    nullptr,  // made by StatementText
    nullptr,
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT nested",
    "RELEASE nested",
    "ROLLBACK TO nested",
};

constexpr const char* kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, fold BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);"
    "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;";

// A folded name as an SQL blob literal.
std::string FoldedLiteral(WStringView fold) {
  return "X'" + HexEncode(FoldedBlob(fold), HexCase::Upper) + "'";
}

// The subkeys of SOFTWARE (?1) that a 32-bit program sees: those of
// SOFTWARE\Wow6432Node, and Classes and the shared keys of SOFTWARE itself.
std::string View32SoftwareChildren() {
  std::string names = "(" + FoldedLiteral(u"CLASSES");
  const auto& tree = SharedTree();
  for (int child : tree[0].children)
    if (tree[static_cast<size_t>(child)].shared)
      names += ", " + FoldedLiteral(tree[static_cast<size_t>(child)].fold);
  names += ")";
  return "(parent=(SELECT id FROM keys WHERE parent=?1 AND fold=" + FoldedLiteral(u"WOW6432NODE") +
         ") AND fold NOT IN " + names + ") OR (parent=?1 AND fold IN " + names + ")";
}

std::string StatementText(StmtId id) {
  switch (id) {
    case kEnumKeyView32:
      return "SELECT name FROM keys WHERE " + View32SoftwareChildren() +
             " ORDER BY fold LIMIT 1 OFFSET ?2";
    case kCountKeysView32:
      return "SELECT count(*) FROM keys WHERE " + View32SoftwareChildren();
    default:
      return kSql[id];
  }
}

// Steps a statement, riding out the short SQLITE_BUSY answers that the busy
// handler does not cover (another process recovering the WAL index).
int StepRetrying(sqlite3_stmt* stmt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int attempt = 1;; ++attempt) {
    int rc = sqlite3_step(stmt);
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) return rc;
    sqlite3_reset(stmt);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
  }
}

class Database {
 public:
  Database(std::string path, RegistryOptions options) : path_(std::move(path)), options_(options) {}
  ~Database() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    for (auto* s : pathStmts_) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool Open(std::string* error);

  std::recursive_mutex& mutex() { return mutex_; }
  const RegistryOptions& options() const { return options_; }
  int64_t machineId() const { return machineId_; }
  int64_t userId() const { return userId_; }
  int64_t softwareId() const { return softwareId_; }
  int64_t classesId() const { return classesId_; }
  bool IsPredefined(int64_t id) const {
    return id == machineId_ || id == userId_ || id == classesId_;
  }

  sqlite3_stmt* Stmt(StmtId id) {
    if (!stmts_[id] &&
        sqlite3_prepare_v3(db_, StatementText(id).c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                           &stmts_[id], nullptr) != SQLITE_OK) {
      stmts_[id] = nullptr;
    }
    return stmts_[id];
  }

  // Opens a transaction, or a savepoint inside one already open.
  int Begin();
  int Commit();
  void Rollback();

  // Follows folded names down from `from`; answers SQLITE_OK, -1 when a key
  // on the way is missing, or an SQLite error.
  int FindPath(int64_t from, const std::vector<WString>& folds, int64_t* id);

  int64_t lastInsertId() { return sqlite3_last_insert_rowid(db_); }
  int changes() { return sqlite3_changes(db_); }

 private:
  int Run(StmtId id) {
    sqlite3_stmt* s = Stmt(id);
    if (!s) return SQLITE_ERROR;
    int rc = StepRetrying(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  std::string Fail(const std::string& what) const {
    return "registry database " + path_ + ": " + what;
  }
  bool Exec(const char* sql, std::string* error);
  bool ReadInt(const char* sql, int64_t* value, std::string* error);
  bool FindPredefined(std::string* error);

  std::string path_;
  RegistryOptions options_;
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kStmtCount> stmts_{};
  static constexpr size_t kMaxJoin = 12;
  std::array<sqlite3_stmt*, kMaxJoin + 1> pathStmts_{};  // by number of keys looked up
  std::recursive_mutex mutex_;
  int depth_ = 0;
  bool lost_ = false;  // SQLite ended the outer transaction on its own (I/O error, full disk)
  int64_t machineId_ = 0, userId_ = 0, softwareId_ = 0, classesId_ = 0;
};

// A cached statement in use; resets it when done so that no read stays open.
class Query {
 public:
  Query(Database& db, StmtId id) : stmt_(db.Stmt(id)) {}
  ~Query() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Query& Bind(int index, const std::string& blob) {
    return Bind(index, blob.data(), static_cast<int>(blob.size()));
  }
  Query& Bind(int index, const void* data, int size) {
    // A zero-length blob, never NULL: the columns are NOT NULL.
    static const char kEmpty = 0;
    if (stmt_) sqlite3_bind_blob(stmt_, index, data ? data : &kEmpty, size, SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return stmt_ ? StepRetrying(stmt_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

int Database::Begin() {
  if (depth_ > 0 && (lost_ || sqlite3_get_autocommit(db_))) {
    // SQLite already ended the outer transaction (I/O error, full disk):
    // nothing more may be written as part of it.
    lost_ = true;
    return SQLITE_ABORT;
  }
  int rc = depth_ == 0 ? Run(kBegin) : Run(kSavepoint);
  if (rc != SQLITE_OK) return rc;
  if (depth_ == 0) lost_ = false;
  ++depth_;
  return SQLITE_OK;
}

int Database::Commit() {
  --depth_;
  bool ended = sqlite3_get_autocommit(db_) != 0;
  if (depth_ > 0) {
    if (lost_ || ended) {
      lost_ = true;
      return SQLITE_ABORT;
    }
    return Run(kRelease);
  }
  if (lost_ || ended) {
    if (!ended) Run(kRollback);
    return SQLITE_ABORT;
  }
  int rc = Run(kCommit);
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_)) Run(kRollback);
  return rc;
}

void Database::Rollback() {
  --depth_;
  if (sqlite3_get_autocommit(db_)) {
    if (depth_ > 0) lost_ = true;
    return;
  }
  if (depth_ > 0) {
    Run(kRollbackTo);
    Run(kRelease);
  } else {
    Run(kRollback);
  }
}

int Database::FindPath(int64_t from, const std::vector<WString>& folds, int64_t* id) {
  *id = from;
  for (size_t done = 0; done < folds.size();) {
    size_t n = std::min(kMaxJoin, folds.size() - done);
    sqlite3_stmt*& stmt = pathStmts_[n];
    if (!stmt) {
      std::string sql = "SELECT k" + std::to_string(n - 1) + ".id FROM keys k0";
      for (size_t i = 1; i < n; ++i) {
        // ... JOIN keys k2 ON k2.parent=k1.id AND k2.fold=?4
        const std::string k = "k" + std::to_string(i);
        sql.append(" JOIN keys ").append(k).append(" ON ").append(k).append(".parent=k");
        sql.append(std::to_string(i - 1)).append(".id AND ").append(k).append(".fold=?");
        sql.append(std::to_string(i + 2));
      }
      sql += " WHERE k0.parent=?1 AND k0.fold=?2";
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        stmt = nullptr;
        return rc;
      }
    }
    sqlite3_bind_int64(stmt, 1, *id);
    for (size_t i = 0; i < n; ++i) {
      std::string blob = FoldedBlob(folds[done + i]);
      sqlite3_bind_blob(stmt, static_cast<int>(i + 2), blob.data(), static_cast<int>(blob.size()),
                        SQLITE_TRANSIENT);
    }
    int rc = StepRetrying(stmt);
    if (rc == SQLITE_ROW) *id = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE) return -1;
    if (rc != SQLITE_ROW) return rc;
    done += n;
  }
  return SQLITE_OK;
}

bool Database::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (error) *error = Fail(text);
  return false;
}

bool Database::ReadInt(const char* sql, int64_t* value, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = StepRetrying(stmt);
    if (rc == SQLITE_ROW) *value = sqlite3_column_int64(stmt, 0);
  }
  std::string text = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_ROW) return true;
  if (error) {
    if ((rc & 0xFF) == SQLITE_NOTADB)
      *error = Fail("not an SQLite database (" + text + ")");
    else
      *error = Fail("cannot be read (" + text + ")");
  }
  return false;
}

// Finds a key by folded name; answers 0, 1 (missing) or an SQLite error.
int FindChild(Database& db, int64_t parent, WStringView folded, int64_t* id) {
  Query q(db, kFindKey);
  q.Bind(1, parent).Bind(2, FoldedBlob(folded));
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *id = sqlite3_column_int64(q.get(), 0);
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? -1 : rc;
}

int InsertKey(Database& db, int64_t parent, WStringView name, int64_t* id) {
  Query q(db, kInsertKey);
  q.Bind(1, parent).Bind(2, NameBlob(name)).Bind(3, FoldedBlob(FoldCase(name)));
  int rc = q.Step();
  if (rc != SQLITE_DONE) return rc;
  *id = db.lastInsertId();
  return SQLITE_OK;
}

bool Database::FindPredefined(std::string* error) {
  if (FindChild(*this, 0, u"HKEY_LOCAL_MACHINE", &machineId_) != SQLITE_OK ||
      FindChild(*this, 0, u"HKEY_CURRENT_USER", &userId_) != SQLITE_OK ||
      FindChild(*this, machineId_, u"SOFTWARE", &softwareId_) != SQLITE_OK ||
      FindChild(*this, softwareId_, u"CLASSES", &classesId_) != SQLITE_OK) {
    if (error) *error = Fail("damaged: the predefined keys are missing");
    return false;
  }
  return true;
}

bool Database::Open(std::string* error) {
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error)
      *error = Fail(std::string("cannot be opened (") +
                    (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + ")");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    if (error) *error = Fail("cannot be opened for writing (read-only file or file system)");
    return false;
  }

  // Look before writing anything: a file of someone else's stays untouched.
  int64_t tables = 0;
  if (!ReadInt("SELECT count(*) FROM sqlite_master", &tables, error)) return false;
  if (tables == 0) {
    // A new database; another process may be making it at the same moment.
    if (!Exec("PRAGMA journal_mode=WAL", error)) return false;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    if (!ReadInt("SELECT count(*) FROM sqlite_master", &tables, error)) {
      Exec("ROLLBACK", nullptr);
      return false;
    }
    if (tables == 0) {
      std::string sql = std::string(kSchema) + "INSERT INTO meta VALUES('application', '" +
                        kApplication + "'), ('format', " + std::to_string(kFormat) + ");";
      bool ok = Exec(sql.c_str(), error);
      int64_t machine = 0, user = 0, software = 0, classes = 0, userSoftware = 0;
      ok = ok && InsertKey(*this, 0, u"HKEY_LOCAL_MACHINE", &machine) == SQLITE_OK &&
           InsertKey(*this, 0, u"HKEY_CURRENT_USER", &user) == SQLITE_OK &&
           InsertKey(*this, machine, u"SOFTWARE", &software) == SQLITE_OK &&
           InsertKey(*this, software, u"Classes", &classes) == SQLITE_OK &&
           InsertKey(*this, user, u"Software", &userSoftware) == SQLITE_OK;
      if (!ok) {
        if (error && error->empty())
          *error = Fail(std::string("cannot be made (") + sqlite3_errmsg(db_) + ")");
        Exec("ROLLBACK", nullptr);
        return false;
      }
    }
    if (!Exec("COMMIT", error)) return false;
  }

  sqlite3_stmt* stmt = nullptr;
  std::string application;
  int64_t format = -1;
  if (sqlite3_prepare_v2(db_, "SELECT name, value FROM meta", -1, &stmt, nullptr) == SQLITE_OK) {
    while (StepRetrying(stmt) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (!name) continue;
      if (std::strcmp(name, "application") == 0) {
        const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        application = value ? value : "";
      } else if (std::strcmp(name, "format") == 0) {
        format = sqlite3_column_int64(stmt, 1);
      }
    }
  }
  sqlite3_finalize(stmt);
  if (application != kApplication) {
    if (error) *error = Fail("an SQLite database, but not a registry");
    return false;
  }
  if (format != kFormat) {
    if (error)
      *error = Fail("registry format " + std::to_string(format) + ", this program reads format " +
                    std::to_string(kFormat));
    return false;
  }
  // Durable against a killed process; a power loss may lose the last writes.
  if (!Exec("PRAGMA journal_mode=WAL", error) || !Exec("PRAGMA synchronous=NORMAL", error))
    return false;
  return FindPredefined(error);
}

uint32_t MapAccess(uint32_t access, bool mayWrite) {
  uint32_t mapped = access & ~(kViewFlags | kGenericAll | kGenericExecute | kGenericWrite |
                               kGenericRead | kMaximumAllowed);
  if (access & kGenericRead) mapped |= KEY_READ;
  if (access & kGenericExecute) mapped |= KEY_READ;
  if (access & kGenericWrite) mapped |= KEY_WRITE;
  if (access & kGenericAll) mapped |= KEY_ALL_ACCESS;
  if (access & kMaximumAllowed) mapped |= mayWrite ? KEY_ALL_ACCESS : KEY_READ;
  return mapped;
}

std::vector<WStringView> SplitPathOrFail(WStringView path, int32_t* rc) {
  std::vector<WStringView> parts;
  *rc = ERROR_SUCCESS;
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    WStringView part =
        path.substr(start, end == WStringView::npos ? WStringView::npos : end - start);
    if (part.empty() || part.size() > kMaxKeyName) {
      *rc = ERROR_INVALID_PARAMETER;
      return {};
    }
    parts.push_back(part);
    if (end == WStringView::npos) break;
    start = end + 1;
  }
  return parts;
}

struct Position {
  int64_t id = 0;
  Place place = Place::Plain;
  int node = 0;         // SharedPath: the key's node in SharedTree()
  bool copy32 = false;  // SharedPath: the key is the 32-bit view's copy
};

class SqliteKey final : public RegistryKey {
 public:
  SqliteKey(std::shared_ptr<Database> db, Position at, bool machine, bool view32, uint32_t access)
      : db_(std::move(db)), at_(at), machine_(machine), view32_(view32), access_(access) {}

  int32_t QueryValue(WStringView name, uint32_t* type, uint8_t* data, uint32_t* size) override;
  int32_t SetValue(WStringView name, uint32_t type, const uint8_t* data, uint32_t size) override;
  int32_t DeleteValue(WStringView name) override;
  int32_t EnumKey(uint32_t index, WString* name) override;
  int32_t EnumValue(uint32_t index, WString* name, uint32_t* type,
                    std::vector<uint8_t>* data) override;
  int32_t QueryInfo(uint32_t* subKeys, uint32_t* values) override;
  int32_t OpenSubKey(WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out) override;
  int32_t CreateSubKey(WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out,
                       uint32_t* disposition) override;
  int32_t DeleteSubKey(WStringView path, uint32_t access) override;

 private:
  bool WritesDenied() const { return machine_ && !db_->options().admin; }
  bool ViewFor(uint32_t access) const {
    if (!db_->options().os64) return false;
    if (access & KEY_WOW64_64KEY) return false;
    if (access & KEY_WOW64_32KEY) return true;
    return view32_;
  }
  // A 32-bit program's SOFTWARE lists the children of its own copy.
  bool ListsView32() const { return at_.place == Place::Software && view32_; }
  // ERROR_KEY_DELETED when the key went away, else `missing`.
  int32_t MissingOr(int32_t missing);
  int32_t Walk(const std::vector<WStringView>& parts, bool view32, bool create, Position* out,
               bool* created);
  int32_t Step(int64_t parent, WStringView name, bool create, int64_t* id, bool* created);

  std::shared_ptr<Database> db_;
  Position at_;
  bool machine_;
  bool view32_;
  uint32_t access_;
};

int32_t SqliteKey::MissingOr(int32_t missing) {
  Query q(*db_, kKeyExists);
  q.Bind(1, at_.id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) return missing;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return DbError(rc, false);
}

int32_t SqliteKey::Step(int64_t parent, WStringView name, bool create, int64_t* id, bool* created) {
  int rc = FindChild(*db_, parent, FoldCase(name), id);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  if (rc != -1) return DbError(rc, false);
  if (!create) return ERROR_FILE_NOT_FOUND;
  if (!(access_ & KEY_CREATE_SUB_KEY) || WritesDenied()) return ERROR_ACCESS_DENIED;
  rc = InsertKey(*db_, parent, name, id);
  if (rc != SQLITE_OK) return DbError(rc, true);
  *created = true;
  return ERROR_SUCCESS;
}

int32_t SqliteKey::Walk(const std::vector<WStringView>& parts, bool view32, bool create,
                        Position* out, bool* created) {
  // The views decide from names alone, so the physical path is known before
  // any lookup, and an open finds the whole path in one statement.
  const auto& tree = SharedTree();
  std::vector<WString> partFolds;
  partFolds.reserve(parts.size());
  for (WStringView part : parts) partFolds.push_back(FoldCase(part));
  std::vector<WStringView> names;
  std::vector<WString> folds;
  names.reserve(parts.size() + 4);
  folds.reserve(parts.size() + 4);
  int64_t from = at_.id;
  Position end = at_;
  if (end.place == Place::SharedPath && end.copy32 && ReachesShared(end.node, partFolds, 0)) {
    // A shared key has no 32-bit copy: go there from SOFTWARE itself, through
    // the names of the 64-bit copy of this key.
    std::vector<int> way;
    for (int n = end.node; n > 0; n = tree[static_cast<size_t>(n)].parent) way.push_back(n);
    for (auto n = way.rbegin(); n != way.rend(); ++n) {
      names.push_back(tree[static_cast<size_t>(*n)].name);
      folds.push_back(tree[static_cast<size_t>(*n)].fold);
    }
    from = db_->softwareId();
    end.copy32 = false;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const WString& folded = partFolds[i];
    bool redirect = false;
    switch (end.place) {
      case Place::MachineRoot:
        end.place = folded == u"SOFTWARE" ? Place::Software : Place::Plain;
        break;
      case Place::Software:
        if (folded == u"CLASSES") {
          end.place = Place::Classes;
          break;
        }
        if (folded == u"WOW6432NODE") {  // the 32-bit copy named outright: as written
          end.place = Place::Plain;
          break;
        }
        end.copy32 = view32 && !ReachesShared(0, partFolds, i);
        redirect = end.copy32;
        end.node = 0;
        [[fallthrough]];
      case Place::SharedPath:
        end.node = SharedChild(tree, end.node, folded);
        end.place = end.node > 0 && !tree[static_cast<size_t>(end.node)].shared ? Place::SharedPath
                                                                                : Place::Plain;
        break;
      case Place::Classes:
        if (view32)
          for (auto name : kRedirectedClasses) redirect = redirect || folded == name;
        end.place = Place::Plain;
        break;
      case Place::Plain:
        break;
    }
    if (redirect) {
      names.push_back(u"Wow6432Node");
      folds.push_back(u"WOW6432NODE");
    }
    names.push_back(parts[i]);
    folds.push_back(std::move(partFolds[i]));  // looked ahead at no more
  }
  if (end.place != Place::SharedPath) {
    end.node = 0;
    end.copy32 = false;
  }
  Position pos = end;
  pos.id = from;
  *created = false;
  if (!create) {
    int rc = db_->FindPath(from, folds, &pos.id);
    if (rc == -1) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_OK) return DbError(rc, false);
  } else {
    for (WStringView name : names) {
      *created = false;
      int32_t rc = Step(pos.id, name, true, &pos.id, created);
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  *out = pos;
  return ERROR_SUCCESS;
}

int32_t SqliteKey::QueryValue(WStringView name, uint32_t* type, uint8_t* data, uint32_t* size) {
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(db_->mutex());
  Query q(*db_, kGetValue);
  q.Bind(1, at_.id).Bind(2, FoldedBlob(FoldCase(name)));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MissingOr(ERROR_FILE_NOT_FOUND);
  if (rc != SQLITE_ROW) return DbError(rc, false);
  const void* blob = sqlite3_column_blob(q.get(), 1);
  uint32_t needed = static_cast<uint32_t>(sqlite3_column_bytes(q.get(), 1));
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0));
  if (data) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, blob, needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

// Runs one write as its own transaction, or as a savepoint inside Transact.
template <typename Work>
int32_t WriteTransaction(Database& db, Work&& work) {
  int rc = db.Begin();
  if (rc != SQLITE_OK) return DbError(rc, true);
  int32_t result = work();
  if (result != ERROR_SUCCESS) {
    db.Rollback();
    return result;
  }
  rc = db.Commit();
  return rc == SQLITE_OK ? ERROR_SUCCESS : DbError(rc, true);
}

int32_t SqliteKey::SetValue(WStringView name, uint32_t type, const uint8_t* data, uint32_t size) {
  if (!(access_ & KEY_SET_VALUE) || WritesDenied()) return ERROR_ACCESS_DENIED;
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  if (!data && size) return kErrorNoAccess;
  std::lock_guard lock(db_->mutex());
  return WriteTransaction(*db_, [&]() -> int32_t {
    Query exists(*db_, kKeyExists);
    exists.Bind(1, at_.id);
    int rc = exists.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return DbError(rc, false);
    Query q(*db_, kSetValue);
    q.Bind(1, at_.id)
        .Bind(2, FoldedBlob(FoldCase(name)))
        .Bind(3, NameBlob(name))
        .Bind(4, static_cast<int64_t>(type))
        .Bind(5, data, static_cast<int>(size));
    rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : DbError(rc, true);
  });
}

int32_t SqliteKey::DeleteValue(WStringView name) {
  if (!(access_ & KEY_SET_VALUE) || WritesDenied()) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(db_->mutex());
  return WriteTransaction(*db_, [&]() -> int32_t {
    Query q(*db_, kDeleteValue);
    q.Bind(1, at_.id).Bind(2, FoldedBlob(FoldCase(name)));
    int rc = q.Step();
    if (rc != SQLITE_DONE) return DbError(rc, true);
    return db_->changes() ? ERROR_SUCCESS : MissingOr(ERROR_FILE_NOT_FOUND);
  });
}

int32_t SqliteKey::EnumKey(uint32_t index, WString* name) {
  if (!(access_ & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(db_->mutex());
  Query q(*db_, ListsView32() ? kEnumKeyView32 : kEnumKey);
  q.Bind(1, at_.id).Bind(2, static_cast<int64_t>(index));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MissingOr(ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return DbError(rc, false);
  if (name) *name = NameFromBlob(sqlite3_column_blob(q.get(), 0), sqlite3_column_bytes(q.get(), 0));
  return ERROR_SUCCESS;
}

int32_t SqliteKey::EnumValue(uint32_t index, WString* name, uint32_t* type,
                             std::vector<uint8_t>* data) {
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(db_->mutex());
  Query q(*db_, kEnumValue);
  q.Bind(1, at_.id).Bind(2, static_cast<int64_t>(index));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return MissingOr(ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return DbError(rc, false);
  if (name) *name = NameFromBlob(sqlite3_column_blob(q.get(), 0), sqlite3_column_bytes(q.get(), 0));
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 1));
  if (data) {
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(q.get(), 2));
    int bytes = sqlite3_column_bytes(q.get(), 2);
    data->assign(blob, blob ? blob + bytes : blob);
  }
  return ERROR_SUCCESS;
}

int32_t SqliteKey::QueryInfo(uint32_t* subKeys, uint32_t* values) {
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(db_->mutex());
  int32_t status = MissingOr(ERROR_SUCCESS);
  if (status != ERROR_SUCCESS) return status;
  StmtId countKeys = ListsView32() ? kCountKeysView32 : kCountKeys;
  for (auto [id, out] : {std::pair{countKeys, subKeys}, std::pair{kCountValues, values}}) {
    if (!out) continue;
    Query q(*db_, id);
    q.Bind(1, at_.id);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return DbError(rc, false);
    *out = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0));
  }
  return ERROR_SUCCESS;
}

int32_t SqliteKey::OpenSubKey(WStringView path, uint32_t access,
                              std::unique_ptr<RegistryKey>* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  int32_t status = ERROR_SUCCESS;
  auto parts = SplitPathOrFail(path, &status);
  if (status != ERROR_SUCCESS) return status;
  uint32_t granted = MapAccess(access, !WritesDenied());
  bool view32 = ViewFor(access);
  std::lock_guard lock(db_->mutex());
  Position pos;
  bool created = false;
  status = parts.empty() ? MissingOr(ERROR_SUCCESS) : Walk(parts, view32, false, &pos, &created);
  if (parts.empty()) pos = at_;
  if (status == ERROR_FILE_NOT_FOUND) status = MissingOr(ERROR_FILE_NOT_FOUND);
  if (status != ERROR_SUCCESS) return status;
  if (WritesDenied() && (granted & kWriteRights)) return ERROR_ACCESS_DENIED;
  *out = std::make_unique<SqliteKey>(db_, pos, machine_, view32, granted);
  return ERROR_SUCCESS;
}

int32_t SqliteKey::CreateSubKey(WStringView path, uint32_t access,
                                std::unique_ptr<RegistryKey>* out, uint32_t* disposition) {
  // RegCreateKeyExW refuses a path that starts at a root with its own
  // number, before it looks at the names.
  constexpr int32_t ERROR_BAD_PATHNAME = 161;
  if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
  int32_t status = ERROR_SUCCESS;
  auto parts = SplitPathOrFail(path, &status);
  if (status != ERROR_SUCCESS) return status;
  uint32_t granted = MapAccess(access, !WritesDenied());
  if (WritesDenied() && (granted & kWriteRights)) return ERROR_ACCESS_DENIED;
  bool view32 = ViewFor(access);
  std::lock_guard lock(db_->mutex());
  Position pos;
  bool created = false;
  // Most creates find the key already there: look first, outside a transaction.
  status = parts.empty() ? MissingOr(ERROR_SUCCESS) : Walk(parts, view32, false, &pos, &created);
  if (parts.empty()) pos = at_;
  if (status == ERROR_FILE_NOT_FOUND) {
    status = WriteTransaction(*db_, [&]() -> int32_t {
      int32_t rc = MissingOr(ERROR_SUCCESS);
      return rc != ERROR_SUCCESS ? rc : Walk(parts, view32, true, &pos, &created);
    });
  }
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  if (out) *out = std::make_unique<SqliteKey>(db_, pos, machine_, view32, granted);
  return ERROR_SUCCESS;
}

int32_t SqliteKey::DeleteSubKey(WStringView path, uint32_t access) {
  int32_t status = ERROR_SUCCESS;
  auto parts = SplitPathOrFail(path, &status);
  if (status != ERROR_SUCCESS) return status;
  bool view32 = ViewFor(access);
  std::lock_guard lock(db_->mutex());
  return WriteTransaction(*db_, [&]() -> int32_t {
    Position pos = at_;
    bool created = false;
    int32_t rc =
        parts.empty() ? MissingOr(ERROR_SUCCESS) : Walk(parts, view32, false, &pos, &created);
    if (rc == ERROR_FILE_NOT_FOUND) rc = MissingOr(ERROR_FILE_NOT_FOUND);
    if (rc != ERROR_SUCCESS) return rc;
    if (WritesDenied() || db_->IsPredefined(pos.id)) return ERROR_ACCESS_DENIED;
    {
      Query q(*db_, kHasSubkeys);
      q.Bind(1, pos.id);
      int step = q.Step();
      if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (step != SQLITE_DONE) return DbError(step, false);
    }
    for (StmtId id : {kDeleteKeyValues, kDeleteKey}) {
      Query q(*db_, id);
      q.Bind(1, pos.id);
      int step = q.Step();
      if (step != SQLITE_DONE) return DbError(step, true);
    }
    return ERROR_SUCCESS;
  });
}

class SqliteRegistry final : public Registry {
 public:
  explicit SqliteRegistry(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  std::unique_ptr<RegistryKey> Root(Hive hive) override {
    const auto& options = db_->options();
    bool view32 = options.os64 && options.wow64View;
    switch (hive) {
      case Hive::CurrentUser:
        return std::make_unique<SqliteKey>(db_, Position{db_->userId(), Place::Plain}, false,
                                           view32, KEY_ALL_ACCESS);
      case Hive::LocalMachine:
        return std::make_unique<SqliteKey>(db_, Position{db_->machineId(), Place::MachineRoot},
                                           true, view32, options.admin ? KEY_ALL_ACCESS : KEY_READ);
      case Hive::ClassesRoot:
        return std::make_unique<SqliteKey>(db_, Position{db_->classesId(), Place::Classes}, true,
                                           view32, options.admin ? KEY_ALL_ACCESS : KEY_READ);
    }
    return nullptr;
  }

  int32_t Transact(const std::function<int32_t()>& work) override {
    std::lock_guard lock(db_->mutex());
    int rc = db_->Begin();
    if (rc != SQLITE_OK) return DbError(rc, true);
    // Undo everything if work throws; the exception is the caller's to see.
    struct Guard {
      Database* db;
      ~Guard() {
        if (db) db->Rollback();
      }
    } guard{db_.get()};
    int32_t result = work();
    guard.db = nullptr;
    if (result != ERROR_SUCCESS) {
      db_->Rollback();
      return result;
    }
    rc = db_->Commit();
    return rc == SQLITE_OK ? ERROR_SUCCESS : DbError(rc, true);
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::unique_ptr<Registry> OpenSqliteRegistry(const std::string& path,
                                             const RegistryOptions& options, std::string* error) {
  auto db = std::make_shared<Database>(path, options);
  std::string message;
  if (!db->Open(&message)) {
    if (error) *error = message;
    return nullptr;
  }
  if (error) error->clear();
  return std::make_unique<SqliteRegistry>(std::move(db));
}

}  // namespace Kestrane::Platform
