# The optimised configuration: scripts/run.sh builds the daemon with it and
# scripts/opttest.sh (CI) builds the tests with it, so that what CI proves
# holds for the binary users run.  -O3 is where reads through a pointer of
# an unrelated type turned into a loop that never ends; -g keeps stacks
# readable.  Sourced, not run.
# shellcheck disable=SC2034
roq_opt_flags="-O3 -g -DNDEBUG"
roq_opt_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$roq_opt_flags"
                    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$roq_opt_flags")
