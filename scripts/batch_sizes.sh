# shellcheck shell=bash
# Sourced by scripts/test.sh and scripts/check_small_batches.sh: the unity
# batch sizes of the builds, which depend on the number of jobs (the reasons
# are given where scripts/test.sh configures each build).
#
#   batch_sizes <jobs>
#
# sets tsan_batch and tsan_test_batch (the ThreadSanitizer build's libraries
# and tests), test_batch (the sanitizer build's tests; its desktop library is
# in batches of 64 on any number), release_batch and release_desktop_batch
# (the release check's libraries and tests, and its desktop library).
# shellcheck disable=SC2034  # read by the scripts that source this one
batch_sizes() {
  local jobs="$1"
  tsan_batch=$(( jobs > 2 ? 48 : 64 ))
  tsan_test_batch=$(( jobs > 2 ? 32 : 64 ))
  test_batch=$(( jobs > 2 ? 32 : 64 ))
  release_batch=$(( jobs > 2 ? 32 : 64 ))
  release_desktop_batch=$(( jobs > 2 ? 32 : 160 ))
}
