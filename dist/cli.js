// Translation tables of the start page: langs/<code>.txt, one "key=value" a line. The page uses parseTable to read
// them; `node dist/cli.js` checks that each table translates exactly the texts of index.html (exit status 1 if not).
(function (root) {
    "use strict";

    // Blank lines and lines starting with "#" are skipped. The value runs to the end of the line and may hold "=".
    // Malformed and repeated keys are reported, not fatal: the page then still shows what it can.
    function parseTable(text) {
        const table = new Map();
        const errors = [];
        String(text).replace(/^\uFEFF/, "").split(/\r?\n/).forEach(function (line, index) {
            const entry = line.trim();
            if (entry === "" || entry.startsWith("#")) return;
            const eq = entry.indexOf("=");
            const key = eq < 0 ? "" : entry.slice(0, eq).trim();
            if (key === "") {
                errors.push("line " + (index + 1) + ": expected key=value");
            } else if (table.has(key)) {
                errors.push("line " + (index + 1) + ": " + key + " is given twice");
            } else {
                table.set(key, entry.slice(eq + 1).trim());
            }
        });
        return { table: table, errors: errors };
    }

    // The keys a page asks for, from its data-i18n attributes, in order of appearance.
    function pageKeys(html) {
        const keys = [];
        const pattern = /\bdata-i18n="([^"]+)"/g;
        let match;
        while ((match = pattern.exec(html)) !== null) {
            if (!keys.includes(match[1])) keys.push(match[1]);
        }
        return keys;
    }

    function checkTables(args) {
        const fs = require("fs");
        const path = require("path");
        const page = args[0] || path.join(__dirname, "index.html");
        let tables = args.slice(1);
        if (tables.length === 0) {
            const dir = path.join(path.dirname(page), "langs");
            tables = fs.readdirSync(dir).filter((name) => name.endsWith(".txt")).map((name) => path.join(dir, name));
        }
        const keys = pageKeys(fs.readFileSync(page, "utf8"));
        let failed = false;
        for (const file of tables) {
            const parsed = parseTable(fs.readFileSync(file, "utf8"));
            const problems = parsed.errors.slice();
            for (const key of keys) {
                if (!parsed.table.has(key)) problems.push("no translation for " + key);
                else if (parsed.table.get(key) === "") problems.push("empty translation for " + key);
            }
            for (const key of parsed.table.keys()) {
                if (!keys.includes(key)) problems.push(key + " is not a text of " + path.basename(page));
            }
            if (problems.length > 0) failed = true;
            console.log(file + ": " + (problems.length === 0 ? "all " + keys.length + " texts translated" : ""));
            for (const problem of problems) console.log("  " + problem);
        }
        return failed ? 1 : 0;
    }

    if (typeof module === "object" && module.exports) {
        module.exports = { parseTable: parseTable, pageKeys: pageKeys };
        if (require.main === module) process.exitCode = checkTables(process.argv.slice(2));
    } else {
        root.kespParseTable = parseTable;
    }
})(this);
