#!/usr/bin/env bash
# Runs one GPU test program under the Khronos validation layer, with
# synchronisation validation on:
#   vulkan-validation-run.sh <program> [arguments...]
# The layer's messages go to a log file (never to standard output, which some
# tests compare), one per test: $ORVO_VULKAN_VALIDATION_LOG_DIR/<test>.log.
# The run fails when the program fails or when the log holds any validation
# error (synchronisation hazards are errors) or warning (such as a pipeline
# writing an attachment that its fragment shader leaves undefined). With
# ORVO_VULKAN_VALIDATION_EXPECT=<message id>[,<message id>...] it proves that
# the layer is live instead: the log must hold each of those messages and no
# other message.
set -uo pipefail

# Test discovery only lists the tests.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

manifest=""
for dir in ${VK_LAYER_PATH:+${VK_LAYER_PATH//:/ }} /etc/vulkan/explicit_layer.d /usr/local/share/vulkan/explicit_layer.d \
           /usr/share/vulkan/explicit_layer.d; do
  if [ -f "$dir/VkLayer_khronos_validation.json" ]; then manifest="$dir/VkLayer_khronos_validation.json"; break; fi
done
if [ -z "$manifest" ]; then
  echo "vulkan validation: the Khronos validation layer is not installed (scripts/install-deps.sh installs vulkan-validationlayers)"
  exit 1
fi

# The log is named after the test (the gtest filter of a discovered test), else the program.
name="$(basename "$1")"
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) name="${arg#--gtest_filter=}" ;; esac
done
name="${name//[^A-Za-z0-9._-]/_}"
logdir="${ORVO_VULKAN_VALIDATION_LOG_DIR:-$PWD/vulkan-validation}"
mkdir -p "$logdir"
log="$logdir/$name.log"
: > "$log"

settings="$(mktemp -d)"
trap 'rm -rf "$settings"' EXIT
# The layer opens its log anew (truncating it) for every instance, so it writes
# into a pipe on descriptor 9 and a collector appends what comes through.
cat > "$settings/vk_layer_settings.txt" <<EOF
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.report_flags = error,warn
khronos_validation.log_filename = /dev/fd/9
khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT
EOF
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
export VK_LAYER_SETTINGS_PATH="$settings"

mkfifo "$settings/log.pipe"
cat "$settings/log.pipe" >> "$log" &
collector=$!
"$@" 9> "$settings/log.pipe"
status=$?
wait "$collector"

errors="$(grep -c 'Validation Error: ' "$log")"
hazards="$(grep -c 'SYNC-HAZARD' "$log")"
warnings="$(grep -c 'Validation Warning: ' "$log")"
expect="${ORVO_VULKAN_VALIDATION_EXPECT:-}"

failed=""
if [ "$status" -ne 0 ]; then
  failed="the program failed (exit status $status)"
elif [ -n "$expect" ]; then
  expected=0
  for id in ${expect//,/ }; do
    found="$(grep 'Validation Error: ' "$log" | grep -c -F "[ $id ]")"
    if [ "$found" -eq 0 ]; then failed="${failed:+$failed; }the layer did not report $id"; fi
    expected=$((expected + found))
  done
  if [ -z "$failed" ] && { [ "$expected" -ne "$errors" ] || [ "$warnings" -ne 0 ]; }; then
    failed="$((errors - expected)) validation errors besides the expected ones, $warnings warnings"
  fi
elif [ "$errors" -ne 0 ] || [ "$warnings" -ne 0 ]; then
  failed="$errors validation errors ($hazards synchronisation hazards), $warnings warnings"
fi

if [ -n "$failed" ]; then
  echo "vulkan validation: $failed; the layer's messages ($log):"
  head -n 200 "$log"
  exit 1
fi
exit 0
