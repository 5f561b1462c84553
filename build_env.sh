# Sourced by test.sh, run.sh and bench.sh before they configure a build tree.
# Ninja schedules the whole tree at once (a target's files compile while the libraries it
# links are still building). A tree that exists keeps the generator it was made with.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
  export CMAKE_GENERATOR=Ninja
fi
