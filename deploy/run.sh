# The image and the deployment files, sourced by ./run:
#   ./run image              build the container image (podman or docker)
#   ./run rules              write deploy/kubernetes/prometheusrule.yaml from the alert rules
#   ./run runtime-packages   print the runtime stage's package list for build/zarvo-worker
# and deploy_check / image_for_test, which ./run test calls.

IMAGE_NAME=zarvo-worker
DEBIAN_BASE=docker.io/library/debian:bookworm-slim
# The base made from the machine's apt sources when no registry answers.
LOCAL_BASE=localhost/zarvo-debian:bookworm-slim

# --- the alert rules as a PrometheusRule ------------------------------------
# deploy/prometheus/alerts.yml is the one source of the rules; the
# PrometheusRule is that file as the object's body, comments and all.
prometheus_rule() {
  cat <<'EOF'
# Written by `./run rules` from deploy/prometheus/alerts.yml: edit that file
# and run `./run rules`; `./run test` fails while this one differs.
apiVersion: monitoring.coreos.com/v1
kind: PrometheusRule
metadata:
  name: zarvo-worker
  labels:
    app.kubernetes.io/name: zarvo-worker
spec:
EOF
  sed -e 's/^./  &/' deploy/prometheus/alerts.yml
}

rules() {
  prometheus_rule >deploy/kubernetes/prometheusrule.yaml
  echo "wrote deploy/kubernetes/prometheusrule.yaml from deploy/prometheus/alerts.yml"
}

# --- the runtime stage's packages --------------------------------------------
# The Debian packages that hold the shared libraries `binary` names (its
# NEEDED entries, where ldd finds them), sanitizer runtimes left out.
runtime_packages() {  # binary
  local binary=$1 lib path
  for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$binary" | awk -v l="$lib" '$1 == l && $2 == "=>" { print $3 }')
    [ -n "$path" ] || { echo "runtime-packages: $binary needs $lib, which ldd does not find" >&2; return 1; }
    dpkg -S "$(realpath "$path")" 2>/dev/null | cut -d: -f1 | head -n 1 | grep . \
      || dpkg -S "$path" | cut -d: -f1 | head -n 1
  done | grep -vE '^lib(a|ub|l|t|hwa)san[0-9]+$' | sort -u
}

# --- checks of ./run test that need no cluster --------------------------------
deploy_tools() {  # installs the schema validator's npm packages (deploy/check)
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "deploy: installing node and npm (Debian's nodejs, npm) for the schema checks"
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
  if [ ! -f deploy/check/node_modules/.package-lock.json ] \
    || ! cmp -s deploy/check/package-lock.json deploy/check/node_modules/.package-lock.json.copy; then
    (cd deploy/check && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
    cp deploy/check/package-lock.json deploy/check/node_modules/.package-lock.json.copy
  fi
  if ! command -v kubectl >/dev/null; then
    echo "deploy: installing kubectl (Debian's kubernetes-client)"
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends kubernetes-client
  fi
}

deploy_check() {  # binary: the build whose libraries the runtime list must name
  local binary=$1 tmp status=0
  deploy_tools
  tmp=$(mktemp -d /tmp/zarvo-deploy-check.XXXXXX)
  # The PrometheusRule says what alerts.yml says.
  prometheus_rule >"$tmp/prometheusrule.yaml"
  if ! diff -u deploy/kubernetes/prometheusrule.yaml "$tmp/prometheusrule.yaml" >"$tmp/rule.diff"; then
    cat "$tmp/rule.diff"
    echo "deploy: deploy/kubernetes/prometheusrule.yaml differs from deploy/prometheus/alerts.yml: run ./run rules" >&2
    status=1
  fi
  promtool check rules deploy/prometheus/alerts.yml >"$tmp/promtool.txt" 2>&1 \
    || { cat "$tmp/promtool.txt"; status=1; }
  # Every rendered object against its API schema.
  if kubectl kustomize deploy/kubernetes >"$tmp/rendered.yaml"; then
    node deploy/check/validate.mjs <"$tmp/rendered.yaml" || status=1
  else
    status=1
  fi
  # Every dashboard query parses.
  node deploy/check/dashboard.mjs deploy/grafana/zarvo-worker.json || status=1
  # The runtime stage installs what the binary links.
  runtime_packages "$binary" >"$tmp/packages" || status=1
  if ! diff -u <(sed 's/#.*//; /^ *$/d' deploy/runtime-packages) "$tmp/packages"; then
    echo "deploy: deploy/runtime-packages differs from the libraries $binary links (above: + what it needs):" \
      "./run runtime-packages prints the list" >&2
    status=1
  fi
  rm -rf "$tmp"
  [ "$status" -eq 0 ] && echo "deploy: manifests, rules, dashboard and runtime packages checked"
  return "$status"
}

# --- a container engine --------------------------------------------------------
# Sets ENGINE (the command) and ENGINE_FLAGS (for run and build alike) to the
# first way that runs a container here; returns 1 with the reason on stderr
# when none does. A sandbox may forbid raising the limits podman asks for
# (setrlimit fails: "error setting rlimit"), and may lack crun: both are tried.
engine_find() {  # image to try
  local image=$1 engine hn hu flags try
  ENGINE="" ENGINE_FLAGS=()
  if command -v docker >/dev/null && docker info >/dev/null 2>&1; then
    ENGINE=docker
    return 0
  fi
  if ! command -v podman >/dev/null; then
    echo "image: no container engine answers; installing podman from Debian"
    sudo_cmd apt-get update -qq
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      podman runc mmdebstrap uidmap >/dev/null || { echo "image: podman could not be installed" >&2; return 1; }
  fi
  engine=podman
  podman info >/dev/null 2>&1 || { echo "image: podman does not start here: $(podman info 2>&1 | tail -n 1)" >&2; return 1; }
  [ -n "$image" ] || { ENGINE=$engine; return 0; }
  hn=$(ulimit -Hn)
  hu=$(ulimit -Hu)
  [ "$hu" = unlimited ] && hu=1048576
  for try in "" "runc" ; do
    for flags in "" "nofile=$hn:$hn nproc=$((hu / 2)):$((hu / 2))" "nofile=$hn:$hn nproc=32768:32768" "nofile=$hn:$hn nproc=4096:4096"; do
      local args=()
      [ -n "$try" ] && args+=(--runtime "$try")
      for f in $flags; do args+=(--ulimit "$f"); done
      if podman run --rm --network host "${args[@]}" "$image" true >/dev/null 2>"$ROOT/.engine-probe.err"; then
        ENGINE=$engine ENGINE_FLAGS=("${args[@]}")
        rm -f "$ROOT/.engine-probe.err"
        return 0
      fi
    done
  done
  echo "image: podman cannot run a container here: $(tail -n 1 "$ROOT/.engine-probe.err")" >&2
  rm -f "$ROOT/.engine-probe.err"
  return 1
}

# The Debian base: the registry's when it answers, else one made here with
# mmdebstrap from the machine's apt sources (documentation left out, as in the
# registry's slim image) and kept as $LOCAL_BASE.
image_base() {
  if $ENGINE image exists "$DEBIAN_BASE" >/dev/null 2>&1 || $ENGINE image inspect "$DEBIAN_BASE" >/dev/null 2>&1; then
    BASE=$DEBIAN_BASE; return 0
  fi
  if timeout 60 "$ENGINE" pull -q "$DEBIAN_BASE" >/dev/null 2>&1; then
    BASE=$DEBIAN_BASE; return 0
  fi
  BASE=$LOCAL_BASE
  if $ENGINE image inspect "$LOCAL_BASE" >/dev/null 2>&1; then return 0; fi
  echo "image: $DEBIAN_BASE cannot be pulled; making $LOCAL_BASE with mmdebstrap from this machine's apt sources"
  command -v mmdebstrap >/dev/null \
    || sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
  local sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^(deb|URIs:) .*/debian' "$f" && sources+=("$f")
  done
  local log
  log=$(mktemp /tmp/zarvo-mmdebstrap.XXXXXX)
  if ! sudo_cmd mmdebstrap --variant=minbase --mode=root --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
      --aptopt='APT::Install-Recommends "false"' \
      --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
      --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/locale/*' \
      --dpkgopt='path-exclude=/usr/share/info/*' \
      bookworm - "${sources[@]}" 2>"$log" | $ENGINE import - "$LOCAL_BASE" >/dev/null; then
    tail -n 20 "$log" >&2
    rm -f "$log"
    echo "image: the Debian base could not be made" >&2
    return 1
  fi
  rm -f "$log"
}

# The build's identity as the build stamp names it (cmake/build_stamp.cmake).
image_identity() {
  local out
  out=$(mktemp /tmp/zarvo-stamp.XXXXXX)
  VERSION=${ZARVO_VERSION:-$(sed -n 's/^project([^)]*VERSION \([0-9A-Za-z.]*\).*/\1/p' CMakeLists.txt)}
  cmake -DSOURCE_DIR="$ROOT" -DOUT="$out" -DVERSION="$VERSION" -DGIT="$(command -v git || true)" \
    -P cmake/build_stamp.cmake
  COMMIT=$(sed -n 's/.*kCommit\[\] = "\(.*\)";/\1/p' "$out")
  rm -f "$out"
}

# The build context: the checkout's files as they are (tracked and new ones,
# nothing git ignores: no build folders, no .env).
image_context() {  # dir
  local dir=$1
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | xargs -0 cp --parents -t "$dir"
}

# The build stage's image, left without a name by each build: gigabytes.
image_prune() {
  $ENGINE image prune -f --filter label=zarvo.stage=build >/dev/null 2>&1 || true
}

image() {
  command -v git >/dev/null || { echo "image: git is needed to copy the checkout" >&2; exit 1; }
  engine_find "" || exit 1
  image_base || exit 1
  engine_find "$BASE" || exit 1
  image_identity
  local ctx
  ctx=$(mktemp -d /tmp/zarvo-image.XXXXXX)
  image_context "$ctx"
  echo "image: building $IMAGE_NAME:$VERSION-$COMMIT with $ENGINE from $BASE (a Release build inside: minutes)"
  local status=0
  $ENGINE build --network host "${ENGINE_FLAGS[@]}" -f deploy/Containerfile \
    --build-arg BASE_IMAGE="$BASE" --build-arg ZARVO_VERSION="$VERSION" --build-arg ZARVO_COMMIT="$COMMIT" \
    -t "$IMAGE_NAME:latest" -t "$IMAGE_NAME:$VERSION-$COMMIT" "$ctx" || status=$?
  rm -rf "$ctx"
  image_prune
  [ "$status" -eq 0 ] || exit "$status"
  $ENGINE run --rm --network host "${ENGINE_FLAGS[@]}" "$IMAGE_NAME:latest" --version
  echo "image: $IMAGE_NAME:latest and $IMAGE_NAME:$VERSION-$COMMIT," \
    "$($ENGINE image inspect --format '{{.Size}}' "$IMAGE_NAME:latest" | awk '{ printf "%.1f MB", $1 / 1e6 }')"
}

# The image ./run test runs: the runtime stage around the test build's own
# binary (its sanitizer runtimes added), so that CI compiles the service once.
# Exports ZARVO_TEST_IMAGE and ZARVO_TEST_CONTAINER (the engine's run command)
# for the e2e test, or ZARVO_TEST_IMAGE_SKIP with the reason no engine runs.
image_for_test() {  # binary
  local binary=$1 ctx
  unset ZARVO_TEST_IMAGE ZARVO_TEST_CONTAINER ZARVO_TEST_IMAGE_SKIP
  if ! { engine_find "" && image_base && engine_find "$BASE"; } 2>"$ROOT/.image-skip"; then
    export ZARVO_TEST_IMAGE_SKIP
    ZARVO_TEST_IMAGE_SKIP="no container runs here: $(tail -n 1 "$ROOT/.image-skip" | sed "s/^image: //")"
    rm -f "$ROOT/.image-skip"
    echo "image: the image test is skipped: $ZARVO_TEST_IMAGE_SKIP"
    return 0
  fi
  rm -f "$ROOT/.image-skip"
  image_identity
  ctx=$(mktemp -d /tmp/zarvo-image.XXXXXX)
  mkdir -p "$ctx/deploy"
  cp deploy/Containerfile deploy/runtime-packages "$ctx/deploy/"
  cp "$binary" "$ctx/zarvo-worker"
  echo "image: building $IMAGE_NAME:test with $ENGINE around $binary"
  local status=0 previous
  previous=$($ENGINE image inspect --format '{{.Id}}' "$IMAGE_NAME:test" 2>/dev/null || true)
  $ENGINE build -q --network host "${ENGINE_FLAGS[@]}" -f "$ctx/deploy/Containerfile" \
    --build-arg BASE_IMAGE="$BASE" --build-arg ZARVO_VERSION="$VERSION" --build-arg ZARVO_COMMIT="$COMMIT" \
    --build-arg PREBUILT=zarvo-worker --build-arg EXTRA_PACKAGES="libasan8 libubsan1" \
    -t "$IMAGE_NAME:test" "$ctx" >/dev/null || status=$?
  rm -rf "$ctx"
  image_prune
  [ "$status" -eq 0 ] || { echo "image: the test image did not build" >&2; return "$status"; }
  # The previous test image, its name taken by this one.
  if [ -n "$previous" ] && [ "$previous" != "$($ENGINE image inspect --format '{{.Id}}' "$IMAGE_NAME:test")" ]; then
    $ENGINE rmi "$previous" >/dev/null 2>&1 || true
  fi
  export ZARVO_TEST_IMAGE="$IMAGE_NAME:test"
  ZARVO_TEST_CONTAINER="$(command -v "$ENGINE") run ${ENGINE_FLAGS[*]}"
  export ZARVO_TEST_CONTAINER
}
