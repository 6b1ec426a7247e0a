// Validates every object of a rendered kustomize base (YAML on standard input)
// against the schema of its API (kubernetes-models, and the prometheus-operator's
// models for its resources), and requires the kinds the base must hold.
//   kubectl kustomize deploy/kubernetes | node deploy/check/validate.mjs
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const expected = ["ConfigMap", "Deployment", "PodDisruptionBudget", "PrometheusRule", "Service", "ServiceMonitor"];

// apiVersion "apps/v1" -> kubernetes-models/apps/v1; "v1" -> kubernetes-models/v1;
// "monitoring.coreos.com/v1" -> @kubernetes-models/prometheus-operator/...
function modulePath(apiVersion) {
  if (apiVersion.startsWith("monitoring.coreos.com/")) return `@kubernetes-models/prometheus-operator/${apiVersion}`;
  return `kubernetes-models/${apiVersion}`;
}

const failures = [];
const seen = [];
const docs = parseAllDocuments(readFileSync(0, "utf8"));
for (const doc of docs) {
  if (doc.errors.length) {
    failures.push(`YAML: ${doc.errors.map(String).join("; ")}`);
    continue;
  }
  const object = doc.toJS();
  if (object === null) continue;
  const name = `${object.kind ?? "?"}/${object.metadata?.name ?? "?"}`;
  let model;
  try {
    model = (await import(modulePath(object.apiVersion ?? "")))[object.kind];
  } catch {
    model = undefined;
  }
  if (typeof model !== "function") {
    failures.push(`${name}: no schema for apiVersion ${object.apiVersion} kind ${object.kind}`);
    continue;
  }
  try {
    new model(object).validate();
    seen.push(object.kind);
  } catch (err) {
    const details = err.errors ? err.errors.map((e) => `${e.instancePath || "/"} ${e.message}`).join("; ") : String(err);
    failures.push(`${name}: ${details}`);
  }
}
for (const kind of expected) {
  if (!seen.includes(kind)) failures.push(`no valid ${kind} in the rendered base`);
}
if (failures.length) {
  for (const f of failures) console.error(`manifests: ${f}`);
  process.exit(1);
}
console.log(`manifests: ${seen.length} objects valid (${[...new Set(seen)].sort().join(", ")})`);
