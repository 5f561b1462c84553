# Sourced by test.sh, run.sh and bench.sh before they configure a build tree.
# Ninja schedules the whole tree at once (a target's files compile while the libraries it
# links are still building). A tree that exists keeps the generator it was made with.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
  export CMAKE_GENERATOR=Ninja
fi
# Build jobs (and test.sh's tests run at once): CMAKE_BUILD_PARALLEL_LEVEL when it is set, as
# cmake --build itself reads it, else one per core.
velomarch_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
case "$velomarch_jobs" in
  "" | *[!0-9]* | 0*)
    echo "CMAKE_BUILD_PARALLEL_LEVEL is '$velomarch_jobs': give a number of jobs from 1 up" >&2
    exit 2
    ;;
esac
