# Reads the options scripts/build.sh and scripts/test.sh share; sourced by
# both. Sets build_directory, build_type, jobs and configure_options.
#
#   -j N, -jN, --jobs N   N jobs at once (default: every core)
#   --type TYPE           the build type: Release, RelWithDebInfo (default),
#                         Debug or MinSizeRel
#   -DNAME=VALUE, ...     anything else goes to CMake's configure step
#
# The build directory is ./build, or PBX_BUILD_DIRECTORY when set.

build_directory=${PBX_BUILD_DIRECTORY:-build}
build_type=RelWithDebInfo
jobs=$(nproc)
configure_options=()

build_options_usage() {
  sed -n 's/^#   //p' scripts/build-options.sh >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    -j | --jobs)
      [ $# -ge 2 ] || build_options_usage
      jobs=$2
      shift 2
      ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --type)
      [ $# -ge 2 ] || build_options_usage
      build_type=$2
      shift 2
      ;;
    --type=*) build_type=${1#--type=}; shift ;;
    -h | --help) build_options_usage ;;
    *) configure_options+=("$1"); shift ;;
  esac
done

case "$jobs" in
  '' | *[!0-9]* | 0) echo "build: -j wants a number of jobs, not '$jobs'" >&2; exit 2 ;;
esac
case "$build_type" in
  Release | RelWithDebInfo | Debug | MinSizeRel) ;;
  *) echo "build: --type is Release, RelWithDebInfo, Debug or MinSizeRel, not '$build_type'" >&2; exit 2 ;;
esac
