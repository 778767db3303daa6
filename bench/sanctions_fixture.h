// A large sanctions database built by SQL, kept under $TMPDIR between runs:
// the shared fixture of the console and retention benchmarks.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

namespace bench {

// What the database holds. Sanction ids grow with their start; the newest
// with_fields sanctions carry "user" and "target" fields and one raw line.
struct SanctionsShape {
  int64_t sanctions = 10'000'000;
  int machines = 2000;
  int64_t span = 365 * 86400;  // seconds from the first start to end
  int64_t with_fields = 1'000'000;
  int64_t end = 1'765'000'000;  // the last start; benchmarks use it as now
};

// The first start, and the start of sanction id (1-based).
inline int64_t StartOf(const SanctionsShape& s, int64_t id) {
  return s.end - s.span + (id - 1) * s.span / s.sanctions;
}

namespace detail {

inline void Exec(sqlite3* db, const std::string& q) {
  char* err = nullptr;
  if (sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "fixture: %s\n  in %s\n", err ? err : "?", q.c_str());
    sqlite3_free(err);
    std::abort();
  }
}

inline std::vector<std::string> Column(sqlite3* db, const std::string& q) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace detail

// The store over a fixture, its hourly statistics pass (first due 5 s after
// opening, counting every table) kept out of the benchmarks' runs: it would
// charge whichever run it overlaps on the same two cores.
inline mw::Result<std::unique_ptr<mw::store::Store>> OpenQuiet(const std::string& path) {
  mw::store::Store::Options options;
  options.statistics_after = std::chrono::hours(24);
  return mw::store::Store::Open(path, options);
}

// The path of a database of that shape, built on first use (a few minutes
// for 10 million sanctions) and reused while its marker file stands.
inline std::string SanctionsDB(const SanctionsShape& s) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/moat_sanctions_" +
                    std::to_string(s.sanctions) + "_" + std::to_string(s.machines) + "_" +
                    std::to_string(s.span) + "_" + std::to_string(s.with_fields);
  std::string path = dir + "/controller.db";
  if (std::filesystem::exists(dir + "/built")) return path;
  std::filesystem::remove_all(dir);
  {
    auto st = mw::store::Store::Open(path);  // the schema
    if (!st) std::abort();
    (void)(*st)->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  detail::Exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-262144; PRAGMA temp_store=FILE");
  // Bulk load without the indexes and triggers, then put them back.
  auto indexes = detail::Column(
      db, "SELECT sql FROM sqlite_master WHERE tbl_name IN ('sanctions', 'evidence', "
          "'evidence_fields') AND type = 'index' AND sql IS NOT NULL");
  auto triggers = detail::Column(
      db, "SELECT sql FROM sqlite_master WHERE tbl_name = 'sanctions' AND type = 'trigger'");
  for (const std::string& name : detail::Column(
           db, "SELECT name FROM sqlite_master WHERE tbl_name IN ('sanctions', 'evidence', "
               "'evidence_fields') AND type IN ('index', 'trigger') AND sql IS NOT NULL")) {
    detail::Exec(db, "DROP " +
                         detail::Column(db, "SELECT upper(type) FROM sqlite_master WHERE name = '" +
                                                name + "'")[0] +
                         " " + name);
  }
  const std::string n = std::to_string(s.sanctions), m = std::to_string(s.machines);
  const std::string first = std::to_string(s.end - s.span), span = std::to_string(s.span);
  const std::string pool = std::to_string(std::max<int64_t>(s.sanctions / 3, 1));
  // v: the address of a sanction; 30% are fleet copies of another machine's
  // ban of the same value; one in a thousand is a list block.
  detail::Exec(db, "BEGIN");
  detail::Exec(
      db,
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
          " - 1), "
          "r AS (SELECT i, (i * 2654435761) % " + pool +
          " AS v, i % 10 < 3 AS copy, i % 1000 = 999 AS block FROM k) "
          "INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, start_at, "
          "end_at, enforced, hits, last_hit, state, received_at, country, asn, as_name, city) "
          "SELECT i + 1, 'm' || ((i * 7919) % " + m + "), i + 1, "
          "CASE WHEN block THEN '192.0.' || (v % 64) || '.0/24' WHEN v % 20 = 7 THEN "
          "printf('2001:db8:%x::%x', v >> 16, v & 65535) ELSE '10.' || ((v >> 16) & 255) || '.' "
          "|| ((v >> 8) & 255) || '.' || (v & 255) END, '22', "
          "CASE WHEN block THEN 'manual' ELSE (CASE WHEN copy THEN 'fleet:' ELSE '' END) || "
          "(CASE i % 7 WHEN 0 THEN 'sshd' WHEN 1 THEN 'nginx-badbots' WHEN 2 THEN "
          "'postfix-sasl' WHEN 3 THEN 'wordpress-login' WHEN 4 THEN 'portscan' WHEN 5 THEN "
          "'dovecot' ELSE 'recidive' END) END, '5/10m', " +
          first + " + i * " + span + " / " + n + " AS st, " + first + " + i * " + span + " / " +
          n + " + 3600 * (1 + i % 24), i % 20 != 0, 5, 0, CASE WHEN i % 50 = 1 THEN 'lifted' "
          "ELSE 'active' END, 0, "
          "substr('FRDEUSCNRUBRINNLGBITESPLUAVNKRJPIDTRIRZA', 1 + 2 * (v % 20), 2), 64500 + v % "
          "3000, 'AS-' || (64500 + v % 3000), 'City' || (v % 100) FROM r");
  std::string newest = std::to_string(std::max<int64_t>(s.sanctions - s.with_fields, 0));
  detail::Exec(db,
               "INSERT INTO evidence_fields (sanction_id, name, value) SELECT id, 'user', "
               "'user' || (id % 50) FROM sanctions WHERE id > " + newest);
  detail::Exec(db,
               "INSERT INTO evidence_fields (sanction_id, name, value) SELECT id, 'target', "
               "'host' || (id % 20) || '.example.com' FROM sanctions WHERE id > " + newest);
  detail::Exec(db,
               "INSERT INTO evidence (sanction_id, at, raw) SELECT id, start_at, 'Dec 15 "
               "18:00:00 web sshd[1234]: Failed password for user' || (id % 50) || ' from ' || "
               "value || ' port 51234 ssh2' FROM sanctions WHERE id > " + newest);
  detail::Exec(db,
               "INSERT OR IGNORE INTO list_orders (list, agent, value, order_id) SELECT DISTINCT "
               "'bad-nets', '', value, 1 FROM sanctions WHERE rule = 'manual'");
  detail::Exec(db, "COMMIT");
  for (const std::string& q : indexes) detail::Exec(db, q);
  for (const std::string& q : triggers) detail::Exec(db, q);
  detail::Exec(db, "ANALYZE");
  sqlite3_close(db);
  std::FILE* f = std::fopen((dir + "/built").c_str(), "w");
  if (f) std::fclose(f);
  return path;
}

}  // namespace bench
