# Sourced by build and test: reads an optional leading --sanitize from "$@" and sets the build
# folder and the configure arguments that go with it.
build_dir=build
configuration=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --sanitize ]; then
  shift
  build_dir=build-asan
  configuration=(-DCMAKE_BUILD_TYPE=Debug -DLUMAFOLD_SANITIZE=ON)
fi
