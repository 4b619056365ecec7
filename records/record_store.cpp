#include "records/record_store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "records/sqlite_db.h"

namespace quill::records {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const char* const kColumns =
    "record_id, time, station, port, job_sha256, value, value_name, result, exit_status, record";

// SQLite has no timestamp type: the time is ISO 8601 text in UTC, which sorts as time does.
class SqliteStore : public RecordStore {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  bool Connect(std::string* error) override {
    if (db_.IsOpen()) return true;
    if (!db_.Open(path_, error)) return false;
    if (!db_.Exec("CREATE TABLE IF NOT EXISTS quill_records ("
                  "record_id TEXT PRIMARY KEY, time TEXT NOT NULL, station TEXT, port TEXT, "
                  "job_sha256 TEXT, value TEXT, value_name TEXT, result TEXT, "
                  "exit_status INTEGER, record TEXT NOT NULL);"
                  "CREATE INDEX IF NOT EXISTS quill_records_time ON quill_records (time);"
                  "CREATE TABLE IF NOT EXISTS quill_value_counters (name TEXT PRIMARY KEY, "
                  "next TEXT NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS quill_value_lists (name TEXT NOT NULL, "
                  "position INTEGER NOT NULL, value TEXT NOT NULL, taken INTEGER NOT NULL DEFAULT 0, "
                  "PRIMARY KEY (name, position));",
                  error)) {
      db_.Close();
      return false;
    }
    return true;
  }

  bool Insert(const std::vector<StoredRecord>& records, std::string* error) override {
    if (!Connect(error)) return false;
    if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
    for (const StoredRecord& r : records) {
      if (!db_.Run(std::string("INSERT OR IGNORE INTO quill_records (") + kColumns +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {{r.recordId}, {r.time}, TextOrNull(r.station), TextOrNull(r.port),
                    TextOrNull(r.jobSha256), TextOrNull(r.value), TextOrNull(r.valueName),
                    TextOrNull(r.result), Integer(r.exitStatus), {r.record}},
                   error)) {
        db_.Exec("ROLLBACK", nullptr);
        return false;
      }
    }
    if (db_.Exec("COMMIT", error)) return true;
    db_.Exec("ROLLBACK", nullptr);
    return false;
  }

  bool Query(const RecordFilter& f, std::vector<StoredRecord>& out, std::string* error) override {
    if (!Connect(error)) return false;
    return db_.Run(std::string("SELECT ") + kColumns +
                       " FROM quill_records WHERE (?1 IS NULL OR job_sha256 = ?1) AND "
                       "(?2 IS NULL OR value = ?2) AND (?3 IS NULL OR port = ?3) AND "
                       "(?4 IS NULL OR time >= ?4) ORDER BY time DESC, record_id",
                   {TextOrNull(f.jobSha256), TextOrNull(f.value), TextOrNull(f.port),
                    TextOrNull(f.since)},
                   error, [&out](const std::vector<std::string>& c) {
                     out.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                                    std::atoi(c[8].c_str()), c[9]});
                   });
  }

  Taken TakeCounter(const std::string& name, uint64_t start, uint64_t step, uint64_t max,
                    uint64_t* value, std::string* error) override {
    if (!Connect(error) || !db_.Exec("BEGIN IMMEDIATE", error)) return Taken::Failed;
    std::string next;
    const bool read =
        db_.Run("INSERT OR IGNORE INTO quill_value_counters (name, next) VALUES (?, ?)",
                {{name}, {std::to_string(start)}}, error) &&
        db_.Run("SELECT next FROM quill_value_counters WHERE name = ?", {{name}}, error,
                [&next](const std::vector<std::string>& c) { next = c[0]; });
    if (!read) return Rollback();
    const std::optional<uint64_t> current = next == "-" ? std::nullopt : ToNumber(next);
    if (!current || *current > max) {
      db_.Exec("ROLLBACK", nullptr);
      return Taken::Exhausted;
    }
    if (!db_.Run("UPDATE quill_value_counters SET next = ? WHERE name = ?",
                 {{NextCounterText(*current, step)}, {name}}, error) ||
        !db_.Exec("COMMIT", error)) {
      return Rollback();
    }
    *value = *current;
    return Taken::Yes;
  }

  bool LoadList(const std::string& name, const std::vector<std::string>& values,
                std::string* error) override {
    if (!Connect(error) || !db_.Exec("BEGIN IMMEDIATE", error)) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!db_.Run("INSERT OR IGNORE INTO quill_value_lists (name, position, value) VALUES (?, ?, ?)",
                   {{name}, Integer(static_cast<long long>(i)), {values[i]}}, error)) {
        Rollback();
        return false;
      }
    }
    if (db_.Exec("COMMIT", error)) return true;
    Rollback();
    return false;
  }

  Taken TakeListValue(const std::string& name, std::string* value, std::string* error) override {
    if (!Connect(error) || !db_.Exec("BEGIN IMMEDIATE", error)) return Taken::Failed;
    std::string position;
    if (!db_.Run("SELECT position, value FROM quill_value_lists WHERE name = ? AND taken = 0 "
                 "ORDER BY position LIMIT 1",
                 {{name}}, error, [&](const std::vector<std::string>& c) {
                   position = c[0];
                   *value = c[1];
                 })) {
      return Rollback();
    }
    if (position.empty()) {
      db_.Exec("ROLLBACK", nullptr);
      return Taken::Exhausted;
    }
    if (!db_.Run("UPDATE quill_value_lists SET taken = 1 WHERE name = ? AND position = ?",
                 {{name}, Integer(std::stoll(position))}, error) ||
        !db_.Exec("COMMIT", error)) {
      return Rollback();
    }
    return Taken::Yes;
  }

 private:
  Taken Rollback() {
    db_.Exec("ROLLBACK", nullptr);
    return Taken::Failed;
  }
  static std::optional<uint64_t> ToNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      return std::stoull(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string path_;
  SqliteDb db_;
};

}  // namespace

std::string NextCounterText(uint64_t value, uint64_t step) {
  return value > UINT64_MAX - step ? "-" : std::to_string(value + step);
}

std::optional<StoreKind> StoreKindOf(const std::string& url, std::string* error) {
  if (StartsWith(url, "sqlite:")) {
    if (url.size() > 7) return StoreKind::Sqlite;
    if (error) *error = "'sqlite:' needs the database file's path (sqlite:records.sqlite)";
    return std::nullopt;
  }
  if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://") ||
      url.find('=') != std::string::npos) {
    return StoreKind::PostgreSql;
  }
  if (error) {
    *error = "'" + url + "' is no record store; accepted: sqlite:PATH, or a PostgreSQL "
             "connection URI (postgresql://USER@HOST/DB) or \"key=value ...\" string";
  }
  return std::nullopt;
}

std::string ShownUrl(const std::string& url) {
  // postgresql://user:password@host/db, and password=... in the key=value form.
  const std::size_t scheme = url.find("://");
  const std::size_t at = url.find('@');
  if (scheme != std::string::npos && at != std::string::npos) {
    const std::size_t colon = url.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) return url.substr(0, colon + 1) + "***" + url.substr(at);
  }
  const std::size_t key = url.find("password=");
  if (key != std::string::npos) {
    std::size_t end = url.find(' ', key);
    return url.substr(0, key + 9) + "***" + (end == std::string::npos ? "" : url.substr(end));
  }
  return url;
}

std::unique_ptr<RecordStore> MakePostgreSqlStore(const std::string& url);  // pg_store.cpp

std::unique_ptr<RecordStore> MakeRecordStore(const std::string& url) {
  if (StoreKindOf(url, nullptr) == StoreKind::Sqlite) return std::make_unique<SqliteStore>(url.substr(7));
  return MakePostgreSqlStore(url);
}

std::string NewUuid() {
  std::random_device random;
  std::array<uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = random();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string DataFolder() {
  namespace fs = std::filesystem;
  // XDG_DATA_HOME counts only as an absolute path; a relative one is ignored, as freedesktop
  // tools do.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != '\0' && fs::path(data).is_absolute()) {
    return (fs::path(data) / "quill").string();
  }
#ifdef _WIN32
  // The user's local application data, where the kernel store is as well.
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return (fs::path(local) / "Quill").string();
#endif
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/quill";
}

std::string InDataFolder(const std::string& name) {
  return (std::filesystem::path(DataFolder()) / name).string();
}

std::string HostName() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return ::GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
#endif
}

std::string UtcText(std::time_t seconds, int milliseconds) {
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &seconds);
#else
  ::gmtime_r(&seconds, &utc);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
  return text;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return UtcText(std::chrono::system_clock::to_time_t(now), static_cast<int>(ms));
}

}  // namespace quill::records
