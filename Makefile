# Dorv HTTPd: the two commands a fresh checkout needs are `make run` and `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc)
# Options for the first configure of a build tree, e.g. -DDORV_WERROR=ON.
CMAKE_OPTS ?=
FUZZ_SECONDS ?= 60
# What `make run` serves, and on which port: PORT replaces the Listen lines
# of RUN_CONF (`make run PORT=8081`); empty keeps them. Only the command line
# sets PORT: a PORT in the environment (many tools export one) is not taken.
RUN_CONF   ?= conf/dorv.conf
PORT       =

# CMake's Makefiles are sub-makes: without this each of them names every
# directory it enters and leaves.
MAKEFLAGS += --no-print-directory
# Recipes that filter a command's output keep that command's status.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: all build run test test-sanitize test-slow fuzz bench deb clean

# cmake --build in the tree $(1) (further options $(2)), without the line
# that CMake prints for every target that is already up to date.
cmake_build = cmake --build $(1) -j $(JOBS) $(2) | { grep --line-buffered -v '^\[ *[0-9]*%\] Built target' || true; }

all: build

$(BUILD)/CMakeCache.txt:
	@echo "Configuring $(BUILD)/ (Release)"
	@cmake -S . -B $(BUILD) --log-level=WARNING -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS)

build: $(BUILD)/CMakeCache.txt
	@$(call cmake_build,$(BUILD))

# Builds the server and the example modules only, then serves the example
# site in the foreground; the URL of each port it listens on is printed
# once it has started. Ctrl-C stops it.
run: $(BUILD)/CMakeCache.txt
	@$(call cmake_build,$(BUILD),--target site)
	@mkdir -p logs
	@tools/run-site $(BUILD)/dorv $(RUN_CONF) $(PORT)

# ctest in the tree $(1) with the options $(2), then the reason of every
# skipped test; the status is ctest's.
ctest = cd $(1) && { ctest --output-on-failure $(2); status=$$?; \
        $(CURDIR)/tests/report-skips Testing/Temporary/LastTest.log; exit $$status; }

test: build
	@$(call ctest,$(BUILD),-j $(JOBS) -LE slow)

$(SAN_BUILD)/CMakeCache.txt:
	@echo "Configuring $(SAN_BUILD)/ (Debug, AddressSanitizer and UndefinedBehaviorSanitizer)"
	@cmake -S . -B $(SAN_BUILD) --log-level=WARNING -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON $(CMAKE_OPTS)

test-sanitize: $(SAN_BUILD)/CMakeCache.txt
	@$(call cmake_build,$(SAN_BUILD))
	@$(call ctest,$(SAN_BUILD),-j $(JOBS) -LE slow)

# Load, fault, blocking and closing suites: minutes, so kept out of `make test`.
test-slow: build
	@$(call ctest,$(BUILD),-L slow)

# The Debian packages dorv_VERSION_ARCH.deb and dorv-dev_VERSION_ARCH.deb,
# in $(BUILD)/ (tools/make-deb; needs dpkg-dev and debhelper).
deb: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) --target deb

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

bench:
	bench/run

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
