// Checks a Grafana dashboard's queries: each parses as PromQL (promtool, on a
// rules file with a recording rule per query), and, given a scrape of the
// service's /metrics, each metric a query names is a family of that scrape.
//   node deploy/check/dashboard.mjs deploy/grafana/zarvo-worker.json [scrape.txt]
// Node's standard library only: the e2e test runs it too.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [dashboardFile, scrapeFile] = process.argv.slice(2);
const dashboard = JSON.parse(readFileSync(dashboardFile, "utf8"));
const failures = [];

// Every query of every panel, rows' panels included.
const queries = [];
(function walk(panels) {
  for (const panel of panels ?? []) {
    walk(panel.panels);
    for (const target of panel.targets ?? []) {
      if (!target.expr) failures.push(`panel "${panel.title}" ${target.refId}: no expr`);
      else queries.push({ where: `panel "${panel.title}" ${target.refId}`, expr: target.expr });
    }
  }
})(dashboard.panels);
if (queries.length === 0) failures.push("no queries");

// Grafana's variables as Prometheus would see them once substituted.
const substituted = (expr) =>
  expr.replace(/\$(__rate_interval|__interval|__range)\b|\$\{(__rate_interval|__interval|__range)\}/g, "5m")
    .replace(/\$\{?[A-Za-z_][A-Za-z0-9_]*\}?/g, "x");

// PromQL's words that are not metric names (aggregations may put their
// grouping before the parenthesis: "sum by (x) (...)").
const keywords = new Set(["by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless",
  "bool", "offset", "inf", "nan", "atan2", "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count",
  "count_values", "bottomk", "topk", "quantile", "limitk", "limit_ratio"]);

// The metric names of an expression: identifiers outside label matchers and
// strings, not called as functions, not grouping labels, not keywords.
function metricNames(expr) {
  const text = expr
    .replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g, '""')
    .replace(/\{[^}]*\}/g, "{}")
    .replace(/\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)/g, "$1")
    .replace(/\[[^\]]*\]/g, "[]");
  const names = new Set();
  for (const m of text.matchAll(/([A-Za-z_:][A-Za-z0-9_:]*)(\s*\()?/g)) {
    if (m[2] || keywords.has(m[1].toLowerCase())) continue;
    const before = text.slice(0, m.index);
    if (/[0-9.]$/.test(before)) continue; // a number's exponent or a duration's unit
    names.add(m[1]);
  }
  return names;
}

// Parse: promtool on a rules file of recording rules, one a query.
const dir = mkdtempSync(join(tmpdir(), "zarvo-dashboard-"));
try {
  const rules = { groups: [{ name: "dashboard", rules: queries.map((q, i) => ({ record: `dashboard:query_${i}`, expr: substituted(q.expr) })) }] };
  writeFileSync(join(dir, "rules.json"), JSON.stringify(rules));
  try {
    execFileSync("promtool", ["check", "rules", join(dir, "rules.json")], { stdio: "pipe" });
  } catch (err) {
    const said = `${err.stdout ?? ""}${err.stderr ?? ""}`.trim() || String(err);
    // promtool names a rule by its index: say which panel it came from.
    failures.push(`promtool: ${said.replace(/dashboard:query_(\d+)/g, (_, i) => `${queries[i].where}`)}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

// Names: the families of the scrape (# TYPE lines); a histogram's series are
// its family's name with _bucket, _sum or _count.
if (scrapeFile) {
  const families = new Set([...readFileSync(scrapeFile, "utf8").matchAll(/^# TYPE (\S+) (\S+)$/gm)].map((m) => m[1]));
  if (families.size === 0) failures.push(`${scrapeFile}: no metric families`);
  const family = (name) => (families.has(name) ? name : name.replace(/_(bucket|sum|count)$/, ""));
  for (const q of queries) {
    for (const name of metricNames(substituted(q.expr))) {
      if (!families.has(family(name))) failures.push(`${q.where}: ${name} is not in the service's scrape`);
    }
  }
}

if (failures.length) {
  for (const f of failures) console.error(`dashboard ${dashboardFile}: ${f}`);
  process.exit(1);
}
console.log(`dashboard ${dashboardFile}: ${queries.length} queries parse${scrapeFile ? " and name only scraped metrics" : ""}`);
