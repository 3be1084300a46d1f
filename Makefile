# Dorv HTTPd: the two commands a fresh checkout needs are `make run` and `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc)
CMAKE_OPTS ?=
FUZZ_SECONDS ?= 60
RUN_CONF   ?= conf/dorv.conf

.PHONY: all build run test test-sanitize test-slow fuzz bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Serves the bundled example site on http://127.0.0.1:8080/
run: build
	@echo "Dorv HTTPd serving the example site at http://127.0.0.1:8080/ (Ctrl-C stops it)"
	$(BUILD)/dorv -C $(RUN_CONF)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

$(SAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON $(CMAKE_OPTS)

test-sanitize: $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

# Load, fault and hostile-input suites: longer, so kept out of `make test`.
test-slow: build
	cd $(BUILD) && ctest --output-on-failure -L slow

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

bench:
	bench/run

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
