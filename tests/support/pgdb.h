// A PostgreSQL database of its own for a test, made from tests/support/schema.sql
// on the server that ./run test starts, and small seed helpers.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/env.h"

namespace testsupport {

using Value = std::optional<std::string>;  // nullopt = NULL
using Rows = std::vector<std::vector<Value>>;

// Runs one statement on `conninfo`; throws with the server's message on failure.
inline Rows PgExec(const std::string& conninfo, const std::string& sql, const std::vector<Value>& args = {}) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test database: " + msg);
  }
  std::vector<const char*> vals;
  for (const Value& a : args) vals.push_back(a ? a->c_str() : nullptr);
  PGresult* r = args.empty() ? PQexec(c, sql.c_str())
                             : PQexecParams(c, sql.c_str(), static_cast<int>(args.size()), nullptr, vals.data(),
                                            nullptr, nullptr, 0);
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error("test database: " + msg + " in: " + sql);
  }
  Rows rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<Value> row;
    for (int j = 0; j < PQnfields(r); ++j) {
      row.push_back(PQgetisnull(r, i, j) ? Value() : Value(PQgetvalue(r, i, j)));
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

class TestDB {
 public:
  TestDB() {
    static std::atomic<int> seq{0};
    name_ = "zt_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    PgExec(PgURL(), "CREATE DATABASE " + name_);
    url_ = PgURL() + " dbname=" + name_;
    std::ifstream f(std::string(ZARVO_SOURCE_DIR) + "/tests/support/schema.sql");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().empty()) throw std::runtime_error("tests/support/schema.sql is missing");
    PgExec(url_, ss.str());
  }
  ~TestDB() {
    try {
      PgExec(PgURL(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  // libpq keyword string of this database.
  const std::string& URL() const { return url_; }
  // The database's name on the server.
  const std::string& Name() const { return name_; }

  Rows Exec(const std::string& sql, const std::vector<Value>& args = {}) const { return PgExec(url_, sql, args); }
  // The first column of the first row ("" for NULL or no row).
  std::string One(const std::string& sql, const std::vector<Value>& args = {}) const {
    Rows r = Exec(sql, args);
    return r.empty() || r[0].empty() || !r[0][0] ? std::string() : *r[0][0];
  }

  // Waits until a session of this database, other than the one asking,
  // matches `condition` on pg_stat_activity (for instance "wait_event_type =
  // 'Lock'"); false once `patience` has passed.
  bool WaitActivity(const std::string& condition,
                    std::chrono::milliseconds patience = std::chrono::seconds(30)) const {
    const std::string sql =
        "SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND (" + condition + ")";
    for (auto until = std::chrono::steady_clock::now() + patience;;) {
      if (One(sql) == "t") return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // The pid of a session of this database that waits on `event` (the
  // wait_event of pg_stat_activity, e.g. "SyncRep" for a COMMIT waiting for a
  // standby), once one does; "" when none did within a minute.
  std::string WaitForSessionWaitingOn(const std::string& event) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::string pid = One(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event = $1 LIMIT 1", {event});
      if (!pid.empty()) return pid;
    }
    return "";
  }

  // Inserts one row of (column, value) pairs, values sent as untyped text; returns its id.
  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, Value>>& cols) const {
    if (cols.empty()) return One("INSERT INTO " + table + " DEFAULT VALUES RETURNING id");
    std::string names, marks;
    std::vector<Value> args;
    for (const auto& [k, v] : cols) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += k;
      args.push_back(v);
      marks += "$" + std::to_string(args.size());
    }
    return One("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ") RETURNING id", args);
  }

 private:
  std::string name_;
  std::string url_;
};

// A database outage: while it lasts, every connection to `db` is ended and new
// ones are refused, as clients see a database server that went away. It ends
// with End() or when it goes out of scope.
class DatabaseOutage {
 public:
  explicit DatabaseOutage(const TestDB& db) : db_(db) {
    PgExec(PgURL(), "ALTER DATABASE " + db_.Name() + " ALLOW_CONNECTIONS false");
    PgExec(PgURL(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {db_.Name()});
  }
  ~DatabaseOutage() {
    try {
      End();
    } catch (...) {
    }
  }
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;

  // The database takes connections again.
  void End() {
    if (std::exchange(over_, true)) return;
    PgExec(PgURL(), "ALTER DATABASE " + db_.Name() + " ALLOW_CONNECTIONS true");
  }

 private:
  const TestDB& db_;
  bool over_ = false;
};

// Another session's open transaction holding the locks `sql` takes (e.g.
// "SELECT 1 FROM privileges WHERE id = $1 FOR UPDATE"), as an administrator's
// session or a migration would hold them, until Release() or the end of the
// object, which rolls it back.
class HeldLock {
 public:
  HeldLock(const TestDB& db, const std::string& sql, const std::vector<Value>& args = {})
      : conn_(PQconnectdb(db.URL().c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("held lock: " + msg);
    }
    run("BEGIN", {});
    run(sql, args);
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void Release() {
    if (conn_ == nullptr) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(std::exchange(conn_, nullptr));
  }

 private:
  void run(const std::string& sql, const std::vector<Value>& args) {
    std::vector<const char*> vals;
    for (const Value& a : args) vals.push_back(a ? a->c_str() : nullptr);
    PGresult* r =
        PQexecParams(conn_, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) {
      PQfinish(std::exchange(conn_, nullptr));
      throw std::runtime_error("held lock: " + msg + " in: " + sql);
    }
  }

  PGconn* conn_;
};

}  // namespace testsupport
