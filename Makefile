# Front door: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# A Release build of its own, so that packaging never disturbs the development build.
PACKAGE_BUILD := $(BUILD)/package
MAKEFLAGS += --no-print-directory

# The wrapper's settings (README: "Wrapping your own site"), e.g.
#   make run KESP_URL=https://example.org KESP_NAME=example KESP_ID=org.example.app
# Every command takes them from its own command line or the environment: a setting not given takes its default,
# whatever an earlier command chose, so `make package` and `make install` build exactly what `make run` did.
SETTINGS := KESP_URL KESP_NAME KESP_ID KESP_DISPLAY_NAME KESP_ICON KESP_EXTERNAL_DOWNLOAD_HOSTS \
            KESP_EXTERNAL_TARGET_HOSTS KESP_EXTERNAL_SELF_HOSTS KESP_MAINTAINER
quote = '$(subst ','\'',$(1))'
home_path = $(abspath $(patsubst ~/%,$(HOME)/%,$(1)))
setting_value = $(if $(filter KESP_ICON,$(1)),$(call home_path,$($(1))),$($(1)))
setting = $(if $(filter undefined,$(origin $(1))),-U$(1),$(call quote,-D$(1)=$(call setting_value,$(1))))
CMAKE_SETTINGS := $(foreach s,$(SETTINGS),$(call setting,$(s)))
# The product name a configured build folder builds.
name = $$(sed -n 's/^KESP_NAME:[A-Z]*=//p' $(1)/CMakeCache.txt)
INSTALL_PREFIX := $(call home_path,$(PREFIX))

.PHONY: all deps configure build run test bench package install uninstall clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_SETTINGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Only the app: the tests and their app variants are built by `make test`.
run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target $(call name,$(BUILD))
	@scripts/run-app $(BUILD)/$(call name,$(BUILD))

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: deps
	@scripts/install-deps --bench
	@bench/run

# build/<name>_<version>_<arch>.deb, with the distribution's hardening flags.
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_SETTINGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j$(JOBS)
	@scripts/make-deb $(PACKAGE_BUILD) $(call name,$(PACKAGE_BUILD)) $(BUILD)

# The executable, the launcher entry and the icon under PREFIX (default /usr/local; PREFIX=~/.local for one user).
install: configure
	@cmake --build $(BUILD) -j$(JOBS) --target $(call name,$(BUILD)) $(call name,$(BUILD))_icons
	@scripts/install-app install $(BUILD) $(call name,$(BUILD)) $(INSTALL_PREFIX)

uninstall: configure
	@scripts/install-app uninstall $(BUILD) $(call name,$(BUILD)) $(INSTALL_PREFIX)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD)
