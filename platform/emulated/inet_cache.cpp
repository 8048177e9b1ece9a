// The emulated PC's browser state (see backends.h): one SQLite database
// shared by every process of the machine.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/emulated/state_database.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// Ids only grow (AUTOINCREMENT), so an enumeration that remembers the last
// id it answered neither repeats nor skips a row while others are deleted.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " url BLOB NOT NULL UNIQUE, type INTEGER NOT NULL, local_file BLOB NOT NULL,"
    " header BLOB NOT NULL, expire INTEGER NOT NULL, size INTEGER NOT NULL,"
    " in_use INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY AUTOINCREMENT, made INTEGER);"
    "CREATE TABLE IF NOT EXISTS members(entry INTEGER NOT NULL, grp INTEGER NOT NULL,"
    " PRIMARY KEY(entry, grp));"
    "CREATE TABLE IF NOT EXISTS ssl_sessions(server BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL)";

constexpr char kSslExportSetting[] = "ssl_empty_cache";
constexpr char kSessionsSetting[] = "browser_sessions_ended";

std::string HeaderSetting(uint32_t index) { return "header_data_" + std::to_string(index); }

std::string Key(WStringView text) { return WideToUtf8(text); }
WString Column(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? Utf8ToWide(std::string_view(static_cast<const char*>(p), n)) : WString();
}

// The database and the one lock of this process around it.
class Store {
 public:
  explicit Store(std::string path) : database_(std::move(path), kSchema) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `read` on the database; no database reads as an empty cache, so
  // `read` is not called and the answer is `empty`.
  int32_t Read(const std::function<int32_t(sqlite3*)>& read, int32_t empty = ERROR_SUCCESS) {
    std::lock_guard lock(mutex_);
    if (int32_t e = database_.Open(false)) return e;
    if (!database_.db()) return empty;
    return read(database_.db());
  }

  // Runs `change` in one write transaction, kept when it answers 0. With
  // `create`, a missing database is made first; else a missing one answers
  // `empty` without calling `change`.
  int32_t Write(bool create, const std::function<int32_t(sqlite3*)>& change,
                int32_t empty = ERROR_SUCCESS) {
    std::lock_guard lock(mutex_);
    if (int32_t e = database_.Open(create)) return e;
    if (!database_.db()) return empty;
    return database_.WriteTransaction([&] { return change(database_.db()); });
  }

 private:
  StateDatabase database_;
  std::mutex mutex_;
};

int32_t Done(Statement& s) { return s.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO_DEVICE; }

int32_t ReadSetting(sqlite3* db, const std::string& name, int64_t* value, bool* found) {
  Statement q(db, "SELECT value FROM settings WHERE name=?1");
  if (!q) return ERROR_IO_DEVICE;
  q.BindText(1, name);
  int rc = q.Step();
  *found = rc == SQLITE_ROW;
  if (*found) *value = sqlite3_column_int64(q.get(), 0);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

int32_t WriteSetting(sqlite3* db, const std::string& name, int64_t value) {
  Statement q(db, "INSERT OR REPLACE INTO settings(name, value) VALUES(?1, ?2)");
  if (!q) return ERROR_IO_DEVICE;
  q.BindText(1, name).Bind(2, value);
  return Done(q);
}

int32_t DeleteSetting(sqlite3* db, const std::string& name) {
  Statement q(db, "DELETE FROM settings WHERE name=?1");
  if (!q) return ERROR_IO_DEVICE;
  q.BindText(1, name);
  return Done(q);
}

int32_t Increment(sqlite3* db, const std::string& name, uint32_t* now) {
  int64_t v = 0;
  bool found = false;
  if (int32_t e = ReadSetting(db, name, &v, &found)) return e;
  *now = static_cast<uint32_t>(v) + 1;
  return WriteSetting(db, name, *now);
}

// Removes the entries matching `where` (an SQL condition binding nothing)
// and their group memberships.
int32_t DeleteEntriesWhere(sqlite3* db, const std::string& where) {
  // Entries first: `where` may read the memberships.
  std::string entries = "DELETE FROM entries WHERE " + where;
  Statement e(db, entries.c_str());
  if (!e || Done(e)) return ERROR_IO_DEVICE;
  Statement m(db, "DELETE FROM members WHERE entry NOT IN (SELECT id FROM entries)");
  if (!m) return ERROR_IO_DEVICE;
  return Done(m);
}

// The entry's record and texts laid out in a caller's buffer.
struct EntryRow {
  int64_t id = 0;
  WString url, localFile, header;
  uint32_t type = 0;
  uint64_t expire = 0;
  uint32_t size = 0;
};

size_t TextBytes(const WString& text) { return (text.size() + 1) * sizeof(char16_t); }

WString ExtensionOf(const WString& file) {
  size_t slash = file.find_last_of(u"\\/");
  size_t dot = file.rfind(u'.');
  if (dot == WString::npos || (slash != WString::npos && dot < slash)) return WString();
  return file.substr(dot + 1);
}

uint32_t BytesNeeded(const EntryRow& row) {
  size_t n = sizeof(INTERNET_CACHE_ENTRY_INFOW) + TextBytes(row.url);
  if (!row.localFile.empty()) n += TextBytes(row.localFile) + TextBytes(ExtensionOf(row.localFile));
  if (!row.header.empty()) n += TextBytes(row.header);
  return static_cast<uint32_t>(n);
}

void Fill(const EntryRow& row, void* buffer) {
  auto* info = static_cast<INTERNET_CACHE_ENTRY_INFOW*>(buffer);
  *info = {};
  char* at = static_cast<char*>(buffer) + sizeof(INTERNET_CACHE_ENTRY_INFOW);
  auto put = [&](const WString& text) {
    auto* where = reinterpret_cast<char16_t*>(at);
    std::memcpy(at, text.c_str(), TextBytes(text));
    at += TextBytes(text);
    return where;
  };
  info->structSize = sizeof(INTERNET_CACHE_ENTRY_INFOW);
  info->sourceUrlName = put(row.url);
  if (!row.localFile.empty()) {
    info->localFileName = put(row.localFile);
    info->fileExtension = put(ExtensionOf(row.localFile));
  }
  if (!row.header.empty()) {
    info->headerInfo = put(row.header);
    info->headerInfoSize = static_cast<uint32_t>(row.header.size());
  }
  info->cacheEntryType = row.type;
  info->sizeLow = row.size;
  info->expireTime = row.expire;
}

// The first entry after `after` with a bit of `filter` (in `group` when
// not 0). ERROR_NO_MORE_ITEMS when there is none.
int32_t NextRow(sqlite3* db, int64_t after, uint32_t filter, GROUPID group, EntryRow* row) {
  Statement q(db, group ? "SELECT id, url, type, local_file, header, expire, size FROM entries"
                          " WHERE id > ?1 AND (type & ?2) != 0 AND id IN"
                          " (SELECT entry FROM members WHERE grp=?3) ORDER BY id LIMIT 1"
                        : "SELECT id, url, type, local_file, header, expire, size FROM entries"
                          " WHERE id > ?1 AND (type & ?2) != 0 ORDER BY id LIMIT 1");
  if (!q) return ERROR_IO_DEVICE;
  q.Bind(1, after).Bind(2, static_cast<int64_t>(filter));
  if (group) q.Bind(3, group);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
  sqlite3_stmt* s = q.get();
  row->id = sqlite3_column_int64(s, 0);
  row->url = Column(s, 1);
  row->type = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
  row->localFile = Column(s, 3);
  row->header = Column(s, 4);
  row->expire = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
  row->size = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
  return ERROR_SUCCESS;
}

// One step of an entry enumeration: the entry after `*last` into the
// buffer, `*last` moved on only when it was written.
int32_t EntryStep(Store& store, int64_t* last, uint32_t filter, GROUPID group, void* buffer,
                  uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  EntryRow row;
  int32_t e =
      store.Read([&](sqlite3* db) -> int32_t { return NextRow(db, *last, filter, group, &row); },
                 ERROR_NO_MORE_ITEMS);
  if (e) return e;
  uint32_t needed = BytesNeeded(row);
  if (!buffer || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  Fill(row, buffer);
  *size = needed;
  *last = row.id;
  return ERROR_SUCCESS;
}

class EmulatedEntryFind final : public UrlCacheEntryFind {
 public:
  EmulatedEntryFind(std::shared_ptr<Store> store, int64_t last, uint32_t filter, GROUPID group)
      : store_(std::move(store)), last_(last), filter_(filter), group_(group) {}
  int32_t Next(void* buffer, uint32_t* size) override {
    return EntryStep(*store_, &last_, filter_, group_, buffer, size);
  }

 private:
  std::shared_ptr<Store> store_;
  int64_t last_;
  uint32_t filter_;
  GROUPID group_;
};

int32_t NextGroup(Store& store, GROUPID after, GROUPID* group) {
  return store.Read(
      [&](sqlite3* db) -> int32_t {
        Statement q(db, "SELECT id FROM groups WHERE id > ?1 ORDER BY id LIMIT 1");
        if (!q) return ERROR_IO_DEVICE;
        q.Bind(1, after);
        int rc = q.Step();
        if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
        *group = sqlite3_column_int64(q.get(), 0);
        return ERROR_SUCCESS;
      },
      ERROR_NO_MORE_ITEMS);
}

class EmulatedGroupFind final : public UrlCacheGroupFind {
 public:
  EmulatedGroupFind(std::shared_ptr<Store> store, GROUPID last)
      : store_(std::move(store)), last_(last) {}
  int32_t Next(GROUPID* group) override {
    if (!group) return ERROR_INVALID_PARAMETER;
    int32_t e = NextGroup(*store_, last_, group);
    if (!e) last_ = *group;
    return e;
  }

 private:
  std::shared_ptr<Store> store_;
  GROUPID last_;
};

class EmulatedUrlHistory final : public UrlHistoryStg {
 public:
  explicit EmulatedUrlHistory(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  int32_t ClearHistory() override {
    int32_t e = store_->Write(false, [](sqlite3* db) -> int32_t {
      return DeleteEntriesWhere(db, "(type & " + std::to_string(URLHISTORY_CACHE_ENTRY) + ") != 0");
    });
    return e ? HResultFromWin32(e) : S_OK;
  }

 private:
  std::shared_ptr<Store> store_;
};

int32_t ReadSslExport(Store& store, SslEmptyCacheExport* out) {
  *out = SslEmptyCacheExport::Profile;
  return store.Read([&](sqlite3* db) -> int32_t {
    int64_t v = 0;
    bool found = false;
    if (int32_t e = ReadSetting(db, kSslExportSetting, &v, &found)) return e;
    if (found) *out = v ? SslEmptyCacheExport::Present : SslEmptyCacheExport::Missing;
    return ERROR_SUCCESS;
  });
}

class EmulatedSchannel final : public SchannelLibrary {
 public:
  EmulatedSchannel(std::shared_ptr<Store> store, bool exported)
      : store_(std::move(store)), exported_(exported) {}
  bool HasSslEmptyCache() override { return exported_; }
  int32_t SslEmptyCache(const char16_t* target, uint32_t /*flags*/) override {
    if (!exported_) return 0;
    int32_t e = store_->Write(false, [&](sqlite3* db) -> int32_t {
      Statement q(db,
                  target ? "DELETE FROM ssl_sessions WHERE server=?1" : "DELETE FROM ssl_sessions");
      if (!q) return ERROR_IO_DEVICE;
      if (target) q.Bind(1, Key(AsciiLower(target)));
      return Done(q);
    });
    return e ? 0 : 1;
  }

 private:
  std::shared_ptr<Store> store_;
  bool exported_;
};

class EmulatedInetCache final : public InetCache {
 public:
  explicit EmulatedInetCache(const InetCacheOptions& options)
      : store_(std::make_shared<Store>(options.stateFile)),
        sslByProfile_(options.sslEmptyCacheByProfile) {}

  int32_t FindFirstEntry(uint32_t filter, GROUPID group, void* buffer, uint32_t* size,
                         std::unique_ptr<UrlCacheEntryFind>* out) override {
    out->reset();
    int64_t last = 0;
    if (int32_t e = EntryStep(*store_, &last, filter, group, buffer, size)) return e;
    *out = std::make_unique<EmulatedEntryFind>(store_, last, filter, group);
    return ERROR_SUCCESS;
  }

  int32_t DeleteEntry(WStringView sourceUrl) override {
    return store_->Write(
        false,
        [&](sqlite3* db) -> int32_t {
          Statement q(db, "SELECT id, in_use FROM entries WHERE url=?1");
          if (!q) return ERROR_IO_DEVICE;
          q.Bind(1, Key(sourceUrl));
          int rc = q.Step();
          if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
          if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
          if (sqlite3_column_int64(q.get(), 1)) return ERROR_ACCESS_DENIED;
          return DeleteEntriesWhere(db, "id=" + std::to_string(sqlite3_column_int64(q.get(), 0)));
        },
        ERROR_FILE_NOT_FOUND);
  }

  int32_t FindFirstGroup(GROUPID* group, std::unique_ptr<UrlCacheGroupFind>* out) override {
    out->reset();
    if (!group) return ERROR_INVALID_PARAMETER;
    if (int32_t e = NextGroup(*store_, 0, group)) return e;
    *out = std::make_unique<EmulatedGroupFind>(store_, *group);
    return ERROR_SUCCESS;
  }

  int32_t DeleteGroup(GROUPID group, uint32_t flags) override {
    return store_->Write(
        false,
        [&](sqlite3* db) -> int32_t {
          Statement q(db, "DELETE FROM groups WHERE id=?1");
          if (!q) return ERROR_IO_DEVICE;
          q.Bind(1, group);
          if (Done(q)) return ERROR_IO_DEVICE;
          if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
          const std::string id = std::to_string(group);
          if (flags & CACHEGROUP_FLAG_FLUSHURL_ONDELETE) {
            // Entries held by a program, or kept by another group, stay.
            int32_t e = DeleteEntriesWhere(
                db, "in_use=0 AND id IN (SELECT entry FROM members WHERE grp=" + id +
                        ") AND id NOT IN (SELECT entry FROM members WHERE grp!=" + id + ")");
            if (e) return e;
          }
          Statement m(db, "DELETE FROM members WHERE grp=?1");
          if (!m) return ERROR_IO_DEVICE;
          m.Bind(1, group);
          return Done(m);
        },
        ERROR_FILE_NOT_FOUND);
  }

  int32_t CreateUrlHistory(std::unique_ptr<UrlHistoryStg>* out) override {
    out->reset();
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    *out = std::make_unique<EmulatedUrlHistory>(store_);
    return S_OK;
  }

  int32_t SetOption(uint32_t option) override {
    if (option != INTERNET_OPTION_END_BROWSER_SESSION) return ERROR_INTERNET_INVALID_OPTION;
    return store_->Write(true, [](sqlite3* db) -> int32_t {
      if (int32_t e = DeleteEntriesWhere(
              db, "(type & " + std::to_string(COOKIE_CACHE_ENTRY) + ") != 0 AND expire=0"))
        return e;
      uint32_t ended = 0;
      return Increment(db, kSessionsSetting, &ended);
    });
  }

  int32_t IncrementUrlCacheHeaderData(uint32_t index, uint32_t* data) override {
    if (index >= kUrlCacheHeaderSlots || !data) return ERROR_INVALID_PARAMETER;
    return store_->Write(
        true, [&](sqlite3* db) -> int32_t { return Increment(db, HeaderSetting(index), data); });
  }

  int32_t LoadSchannel(std::unique_ptr<SchannelLibrary>* out) override {
    out->reset();
    SslEmptyCacheExport staged;
    if (int32_t e = ReadSslExport(*store_, &staged)) return e;
    bool exported = staged == SslEmptyCacheExport::Profile ? sslByProfile_
                                                           : staged == SslEmptyCacheExport::Present;
    *out = std::make_unique<EmulatedSchannel>(store_, exported);
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Store> store_;
  bool sslByProfile_;
};

// Where `url` (scheme://host/path) starts its host, and the host's end.
bool SplitHost(WStringView url, size_t* hostStart, size_t* hostEnd) {
  size_t scheme = url.find(u"://");
  if (scheme == WStringView::npos || scheme == 0) return false;
  *hostStart = scheme + 3;
  *hostEnd = url.find_first_of(u"/?#", *hostStart);
  if (*hostEnd == WStringView::npos) *hostEnd = url.size();
  return *hostEnd > *hostStart;
}

}  // namespace

bool SslEmptyCacheByProfile(const OsVersion& version) {
  return version.major > 5 || (version.major == 5 && version.minor >= 1);
}

std::unique_ptr<InetCache> CreateEmulatedInetCache(const InetCacheOptions& options) {
  return std::make_unique<EmulatedInetCache>(options);
}

WString CookieCacheUrl(WStringView user, WStringView url) {
  size_t start = 0, end = 0;
  if (!SplitHost(url, &start, &end)) return WString();
  WString host = AsciiLower(url.substr(start, end - start));
  // Cookies are kept by host and path: no port, no query.
  if (size_t colon = host.find(u':'); colon != WString::npos) host.resize(colon);
  WString path(url.substr(end, url.find_first_of(u"?#", end) - end));
  if (path.empty()) path = u"/";
  return u"Cookie:" + AsciiLower(user) + u"@" + host + path;
}

WString HistoryCacheUrl(WStringView user, WStringView url) {
  return u"Visited: " + AsciiLower(user) + u"@" + WString(url);
}

int32_t StageUrlCacheEntry(const std::string& stateFile, const UrlCacheRecord& record) {
  if (record.sourceUrl.empty()) return ERROR_INVALID_PARAMETER;
  Store store(stateFile);
  return store.Write(true, [&](sqlite3* db) -> int32_t {
    for (GROUPID g : record.groups) {
      Statement q(db, "SELECT 1 FROM groups WHERE id=?1");
      if (!q) return ERROR_IO_DEVICE;
      q.Bind(1, g);
      int rc = q.Step();
      if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
      if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
    }
    // Rewritten in its place, as the platform rewrites an entry under its
    // address: an enumeration under way meets it where it was.
    Statement old(db, "SELECT id FROM entries WHERE url=?1");
    if (!old) return ERROR_IO_DEVICE;
    old.Bind(1, Key(record.sourceUrl));
    int rc = old.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ERROR_IO_DEVICE;
    const int64_t existing = rc == SQLITE_ROW ? sqlite3_column_int64(old.get(), 0) : 0;
    Statement q(db, existing ? "UPDATE entries SET type=?2, local_file=?3, header=?4, expire=?5,"
                               " size=?6, in_use=?7 WHERE url=?1"
                             : "INSERT INTO entries(url, type, local_file, header, expire, size,"
                               " in_use) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!q) return ERROR_IO_DEVICE;
    q.Bind(1, Key(record.sourceUrl))
        .Bind(2, static_cast<int64_t>(record.type))
        .Bind(3, Key(record.localFile))
        .Bind(4, Key(record.headerInfo))
        .Bind(5, static_cast<int64_t>(record.expireTime))
        .Bind(6, static_cast<int64_t>(record.size))
        .Bind(7, static_cast<int64_t>(record.inUse ? 1 : 0));
    if (Done(q)) return ERROR_IO_DEVICE;
    const int64_t id = existing ? existing : sqlite3_last_insert_rowid(db);
    Statement drop(db, "DELETE FROM members WHERE entry=?1");
    if (!drop) return ERROR_IO_DEVICE;
    drop.Bind(1, id);
    if (Done(drop)) return ERROR_IO_DEVICE;
    for (GROUPID g : record.groups) {
      Statement m(db, "INSERT OR IGNORE INTO members(entry, grp) VALUES(?1, ?2)");
      if (!m) return ERROR_IO_DEVICE;
      m.Bind(1, id).Bind(2, g);
      if (Done(m)) return ERROR_IO_DEVICE;
    }
    return ERROR_SUCCESS;
  });
}

int32_t StageUrlCacheGroup(const std::string& stateFile, GROUPID* group) {
  Store store(stateFile);
  return store.Write(true, [&](sqlite3* db) -> int32_t {
    Statement q(db, "INSERT INTO groups(made) VALUES(1)");
    if (!q || Done(q)) return ERROR_IO_DEVICE;
    *group = sqlite3_last_insert_rowid(db);
    return ERROR_SUCCESS;
  });
}

int32_t StageSslSession(const std::string& stateFile, WStringView server) {
  if (server.empty()) return ERROR_INVALID_PARAMETER;
  Store store(stateFile);
  return store.Write(true, [&](sqlite3* db) -> int32_t {
    Statement q(db, "INSERT OR IGNORE INTO ssl_sessions(server) VALUES(?1)");
    if (!q) return ERROR_IO_DEVICE;
    q.Bind(1, Key(AsciiLower(server)));
    return Done(q);
  });
}

int32_t StageSslEmptyCacheExport(const std::string& stateFile, SslEmptyCacheExport value) {
  Store store(stateFile);
  return store.Write(true, [&](sqlite3* db) -> int32_t {
    if (value == SslEmptyCacheExport::Profile) return DeleteSetting(db, kSslExportSetting);
    return WriteSetting(db, kSslExportSetting, value == SslEmptyCacheExport::Present ? 1 : 0);
  });
}

int32_t ReadInetCacheState(const std::string& stateFile, InetCacheState* out) {
  *out = InetCacheState();
  Store store(stateFile);
  if (int32_t e = ReadSslExport(store, &out->sslEmptyCacheExport)) return e;
  return store.Read([&](sqlite3* db) -> int32_t {
    {
      Statement q(db,
                  "SELECT id, url, type, local_file, header, expire, size, in_use FROM entries"
                  " ORDER BY url");
      if (!q) return ERROR_IO_DEVICE;
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        sqlite3_stmt* s = q.get();
        UrlCacheRecord r;
        r.sourceUrl = Column(s, 1);
        r.type = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
        r.localFile = Column(s, 3);
        r.headerInfo = Column(s, 4);
        r.expireTime = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
        r.size = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
        r.inUse = sqlite3_column_int64(s, 7) != 0;
        Statement m(db, "SELECT grp FROM members WHERE entry=?1 ORDER BY grp");
        if (!m) return ERROR_IO_DEVICE;
        m.Bind(1, sqlite3_column_int64(s, 0));
        while (m.Step() == SQLITE_ROW) r.groups.push_back(sqlite3_column_int64(m.get(), 0));
        out->entries.push_back(std::move(r));
      }
      if (rc != SQLITE_DONE) return ERROR_IO_DEVICE;
    }
    {
      Statement q(db, "SELECT id FROM groups ORDER BY id");
      if (!q) return ERROR_IO_DEVICE;
      while (q.Step() == SQLITE_ROW) out->groups.push_back(sqlite3_column_int64(q.get(), 0));
    }
    {
      Statement q(db, "SELECT server FROM ssl_sessions ORDER BY server");
      if (!q) return ERROR_IO_DEVICE;
      while (q.Step() == SQLITE_ROW) out->sslSessions.push_back(Column(q.get(), 0));
    }
    int64_t v = 0;
    bool found = false;
    if (int32_t e = ReadSetting(db, kSessionsSetting, &v, &found)) return e;
    out->browserSessionsEnded = static_cast<uint32_t>(v);
    for (uint32_t i = 0; i < kUrlCacheHeaderSlots; ++i) {
      v = 0;
      if (int32_t e = ReadSetting(db, HeaderSetting(i), &v, &found)) return e;
      out->headerData[i] = static_cast<uint32_t>(v);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace Kestrane::Platform
