# Front door: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Build a wrapper of another site: make run KESP_URL=https://example.org KESP_NAME=example KESP_ID=org.example.app
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
ifdef KESP_URL
CMAKE_FLAGS += -DKESP_URL=$(KESP_URL)
endif
ifdef KESP_NAME
CMAKE_FLAGS += -DKESP_NAME=$(KESP_NAME)
endif
ifdef KESP_ID
CMAKE_FLAGS += -DKESP_ID=$(KESP_ID)
endif

.PHONY: all deps configure build run test bench install clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run-app $(BUILD)/$$(sed -n 's/^KESP_NAME:STRING=//p' $(BUILD)/CMakeCache.txt)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: deps
	@scripts/install-deps --bench
	@bench/run

install: build
	@cmake --install $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD)
