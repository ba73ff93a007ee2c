# make run: install what is missing, build, start the application.
# make test: install what is missing, build, run every suite.
BUILD ?= build
NPM_STAMP := node_modules/.installed

.PHONY: all deps build ui core run test test-core test-unit test-ui-core test-e2e bench clean

all: build

deps: $(NPM_STAMP)
	@bash tools/install-deps.sh

$(NPM_STAMP): package.json package-lock.json
	npm ci --no-audit --no-fund --loglevel=error
	@touch $@

ui: deps
	npm run --silent build

core: ui
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) --parallel

build: core

run: build
	./$(BUILD)/velmora-invoice

test: build
	@bash tools/run-tests.sh $(BUILD)

bench: build
	cmake --build $(BUILD) --parallel --target $$(cmake --build $(BUILD) --target help | sed -n 's/^\(bench_[a-z_0-9]*\):.*/\1/p')

clean:
	rm -rf $(BUILD) dist
