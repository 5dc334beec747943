// Desktop behaviour for the wrapped site: shortcuts, remembered zoom, the window drag strip, link and download
// routing to the native side, and the input-method Enter fix.

// Shortcuts and the remembered zoom. The page finds these functions and the table on window, but our own key
// handling keeps the ones made here: a site that has a `setZoom` of its own (`var setZoom = 5`) neither fails on our
// names nor breaks our zoom.
(() => {
    // localStorage is per origin, so every site keeps its own zoom.
    function setZoom(zoom) {
        const html = document.getElementsByTagName("html")[0];
        html.style.zoom = zoom;
        window.localStorage.setItem("htmlZoom", zoom);
    }

    // Steps from the stored value, not from the zoom in effect.
    function zoomCommon(zoomChange) {
        const currentZoom = window.localStorage.getItem("htmlZoom") || "100%";
        setZoom(zoomChange(currentZoom));
    }

    function zoomIn() {
        zoomCommon((currentZoom) => `${Math.min(parseInt(currentZoom, 10) + 10, 200)}%`);
    }

    function zoomOut() {
        zoomCommon((currentZoom) => `${Math.max(parseInt(currentZoom, 10) - 10, 30)}%`);
    }

    function setDefaultZoom() {
        const htmlZoom = window.localStorage.getItem("htmlZoom");
        if (htmlZoom) {
            setZoom(htmlZoom);
        }
    }

    const shortcuts = Object.freeze({
        ArrowUp: () => scrollTo(0, 0),
        ArrowDown: () => scrollTo(0, document.body.scrollHeight),
        "[": () => window.history.back(),
        "]": () => window.history.forward(),
        r: () => window.location.reload(),
        "-": zoomOut,
        "=": zoomIn,
        "+": zoomIn,
        0: () => setZoom("100%"),
    });

    function handleShortcut(event) {
        // Own keys only: event.key must not reach Object.prototype members.
        if (Object.prototype.hasOwnProperty.call(shortcuts, event.key)) {
            event.preventDefault();
            shortcuts[event.key]();
        }
    }

    // Properties of window rather than declarations: a site script may still declare the same names itself.
    Object.assign(window, { shortcuts, setZoom, zoomCommon, zoomIn, zoomOut, handleShortcut, setDefaultZoom });

    // The modifier follows the user agent the window presents, not the operating system.
    const pc = /windows|linux/i.test(navigator.userAgent);
    const mac = /macintosh|mac os x/i.test(navigator.userAgent);
    const modifierHeld = (event) => (pc && event.ctrlKey) || (mac && event.metaKey);

    // A key is a shortcut when the modifier was held as it went down; it fires once the key is up again, so letting
    // go of the modifier first still works. A page that cancelled the key's keydown or keyup (an editor's Ctrl+[, a
    // viewer's own Ctrl+=) has handled it, so the decision waits until every listener of the page has had the
    // release. Listening on window in the capture phase, from before the page's scripts, sees every key whatever the
    // page stops. Only the user's own keys count.
    const downs = new Map(); // physical key -> its keydown events, the first and its repeats
    window.addEventListener(
        "keydown",
        (event) => {
            if (!event.isTrusted) return;
            const key = event.code || event.key;
            if (!event.repeat || !downs.has(key)) downs.set(key, []);
            downs.get(key).push(event);
        },
        true,
    );
    window.addEventListener(
        "keyup",
        (event) => {
            if (!event.isTrusted) return;
            const key = event.code || event.key;
            const keydowns = downs.get(key);
            downs.delete(key);
            if (!keydowns || !modifierHeld(keydowns[0])) return;
            setTimeout(() => {
                if (!event.defaultPrevented && !keydowns.some((down) => down.defaultPrevented)) {
                    handleShortcut(keydowns[0]);
                }
            }, 0);
        },
        true,
    );
})();

// Tested on the whole address, so a query or fragment after the extension means "not a download".
function isDownloadLink(url) {
    const fileExtPattern =
        /\.(3gp|7z|ai|apk|avi|bmp|csv|dmg|doc|docx|fla|flv|gif|gz|gzip|ico|iso|indd|jar|jpeg|jpg|m3u8|mov|mp3|mp4|mpa|mpg|mpeg|msi|odt|ogg|ogv|pdf|png|ppt|pptx|psd|rar|raw|rss|svg|swf|tar|tif|tiff|ts|txt|wav|webm|webp|wma|wmv|xls|xlsx|xml|zip)$/i;
    return fileExtPattern.test(url);
}

// The host lists are filled in by the build. Written inside the functions so that they are no names of the page's.
function externalDownLoadLink() {
    return [/*@KESP_EXTERNAL_DOWNLOAD_HOSTS@*/].includes(location.hostname);
}

function externalTargetLink() {
    return [/*@KESP_EXTERNAL_TARGET_HOSTS@*/].includes(location.hostname);
}

function externalSelfLink() {
    return [/*@KESP_EXTERNAL_SELF_HOSTS@*/].includes(location.hostname);
}

function getFilenameFromUrl(url) {
    const urlPath = new URL(url).pathname;
    return urlPath.substring(urlPath.lastIndexOf("/") + 1);
}

// The listener keeps the functions of this script as they are while it runs, before any script of the page: a site
// may give their global names to something of its own.
document.addEventListener("DOMContentLoaded", ((isDownloadLink, getFilenameFromUrl, externalDownLoadLink,
                                                externalTargetLink, externalSelfLink, setDefaultZoom) => () => {
    // The bridge is defined after this script but before DOMContentLoaded.
    const host = __HOST__;
    const appWindow = host.currentWindow;
    const invoke = host.invoke;

    const topDom = document.createElement("div");
    topDom.id = "pack-top-dom";
    document.body.appendChild(topDom);
    const domEl = document.getElementById("pack-top-dom");

    domEl.addEventListener("touchstart", () => {
        appWindow.startDragging();
    });

    domEl.addEventListener("mousedown", (e) => {
        e.preventDefault();
        // Primary button alone, and not the second press of a double click, which toggles full screen.
        if (e.buttons === 1 && e.detail !== 2) {
            appWindow.startDragging();
        }
    });

    domEl.addEventListener("dblclick", () => {
        appWindow.isFullscreen().then((fullscreen) => {
            appWindow.setFullscreen(!fullscreen);
        });
    });

    const detectAnchorElementClick = (e) => {
        const anchorElement = e.target.closest("a");
        if (anchorElement && anchorElement.href) {
            const target = anchorElement.target;
            // New tabs do not exist here: whatever is not routed below opens in this view.
            anchorElement.target = "_self";
            const hrefUrl = new URL(anchorElement.href);
            const absoluteUrl = hrefUrl.href;

            if (hrefUrl.host !== location.host && (target === "_blank" || target === "_new" || externalTargetLink())) {
                e.preventDefault();
                host.openExternal(absoluteUrl);
                return;
            }

            if (
                (anchorElement.download || e.metaKey || e.ctrlKey || isDownloadLink(absoluteUrl)) &&
                !externalDownLoadLink() &&
                !absoluteUrl.startsWith("blob") &&
                !absoluteUrl.startsWith("data")
            ) {
                e.preventDefault();
                // Without a download name the native side takes the server's, or else the address's.
                downloadFile(absoluteUrl, anchorElement.download);
            }
        }
    };

    // Remembers what each object address was made from, so a click on it can send the bytes themselves.
    function collectUrlToBlobs() {
        const backupCreateObjectURL = window.URL.createObjectURL;
        window.blobToUrlCaches = new Map();
        window.URL.createObjectURL = (blob) => {
            const url = backupCreateObjectURL.call(window.URL, blob);
            window.blobToUrlCaches.set(url, blob);
            return url;
        };
    }

    // The native side shows how a download went; its failure is no error of the page's, so none reaches the page's
    // error handling as an unhandled rejection.
    function downloadFile(url, filename) {
        invoke("download_file", { params: { url, filename } }).catch(() => {});
    }

    // The bytes cross the bridge as they are, not as a list of numbers.
    function saveBytes(filename, binary) {
        return invoke("download_file_by_binary", { params: { filename, binary } });
    }

    // The Blob itself goes to the bridge, which sends its bytes without this page ever reading them.
    function downloadFromBlobUrl(blobUrl, filename) {
        const blob = window.blobToUrlCaches.get(blobUrl);
        // Other objects made into addresses (a MediaSource) have no bytes to save.
        if (!(blob instanceof Blob)) {
            return;
        }
        saveBytes(filename, blob).catch(() => {});
    }

    // %XX escapes become their bytes; everything else stays as its UTF-8 bytes.
    function percentDecode(text) {
        const encoded = new TextEncoder().encode(text);
        const bytes = new Uint8Array(encoded.length);
        const hex = (c) => {
            if (c >= 48 && c <= 57) return c - 48; // 0-9
            if (c >= 65 && c <= 70) return c - 55; // A-F
            if (c >= 97 && c <= 102) return c - 87; // a-f
            return -1;
        };
        let length = 0;
        for (let i = 0; i < encoded.length; i++) {
            if (encoded[i] === 37 && i + 2 < encoded.length && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
                bytes[length++] = hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]);
                i += 2;
            } else {
                bytes[length++] = encoded[i];
            }
        }
        return bytes.slice(0, length);
    }

    // A data address as the standard reads it: the payload is percent-encoded bytes, and Base64 only when the media
    // type ends in ";base64". Throws for an address that does not decode.
    function dataUriToBytes(dataUri) {
        const comma = dataUri.indexOf(",");
        if (comma < 0) {
            throw new TypeError("a data address without a comma");
        }
        const mediaType = dataUri.slice("data:".length, comma).trim();
        const hash = dataUri.indexOf("#", comma);
        const bytes = percentDecode(dataUri.slice(comma + 1, hash < 0 ? undefined : hash));
        if (!/; *base64$/i.test(mediaType)) {
            return bytes;
        }
        let text = "";
        for (let i = 0; i < bytes.length; i += 0x8000) {
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        const decoded = atob(text);
        const out = new Uint8Array(decoded.length);
        for (let i = 0; i < decoded.length; i++) {
            out[i] = decoded.charCodeAt(i);
        }
        return out;
    }

    function downloadFromDataUri(dataUri, filename) {
        saveBytes(filename, dataUriToBytes(dataUri)).catch(() => {});
    }

    // Pages often download by clicking a detached anchor made in script, which the document never sees.
    function detectDownloadByCreateAnchor() {
        const createEle = document.createElement;
        document.createElement = (el) => {
            if (el !== "a") {
                return createEle.call(document, el);
            }
            const anchorEle = createEle.call(document, el);
            anchorEle.addEventListener(
                "click",
                (e) => {
                    const url = anchorEle.href;
                    const filename = anchorEle.download || getFilenameFromUrl(url);
                    // Once the bytes are ours to save, the click must not also follow the address: the view would
                    // leave the page for the raw file, and a blob, read asynchronously, would be lost with the page.
                    if (window.blobToUrlCaches.has(url)) {
                        e.preventDefault();
                        downloadFromBlobUrl(url, filename);
                    } else if (url.startsWith("data:")) {
                        // An address that does not decode throws here and the click goes on as it would have.
                        downloadFromDataUri(url, filename);
                        e.preventDefault();
                    } else if (isDownloadLink(url) || externalSelfLink()) {
                        e.preventDefault();
                        host.openExternal(url);
                    }
                },
                true,
            );
            return anchorEle;
        };
    }

    // Popups sized by their features are usually sign-in flows that must stay in this view. Any other address
    // reaches the default browser only from the user's own click or key, and once per such gesture: a page opens
    // nothing from a timer of its own, and one click opens one address however many calls it makes.
    function replaceWindowOpen() {
        const originalWindowOpen = window.open;
        const activation = navigator.userActivation;
        let gestures = 0;
        let gestureTime = 0;
        let usedGesture = 0;
        // The events that give a page the user's activation, as the engine counts them.
        for (const type of ["keydown", "mousedown", "touchend"]) {
            window.addEventListener(
                type,
                (e) => {
                    if (e.isTrusted && e.key !== "Escape") {
                        gestures += 1;
                        gestureTime = performance.now();
                    }
                },
                true,
            );
        }
        function takeGesture() {
            const active = activation ? activation.isActive : performance.now() - gestureTime < 1000;
            if (!active || gestures === usedGesture) {
                return false;
            }
            usedGesture = gestures;
            return true;
        }

        window.open = function (url, name, specs) {
            const features = specs === undefined ? "" : String(specs);
            // Without an address the page wants a blank window to script, not a site to visit.
            if (name === "AppleAuthentication" || url === undefined || url === null || url === "") {
                // Left to the saved window.open alone.
            } else if (features.includes("height=") || features.includes("width=")) {
                location.href = url;
            } else {
                const baseUrl = window.location.origin + window.location.pathname;
                const hrefUrl = new URL(url, baseUrl);
                if (takeGesture()) {
                    host.openExternal(hrefUrl.href);
                }
            }
            return originalWindowOpen.call(window, url, name, specs);
        };
    }

    document.addEventListener("click", detectAnchorElementClick, true);

    collectUrlToBlobs();
    detectDownloadByCreateAnchor();
    replaceWindowOpen();

    try {
        setDefaultZoom();
    } catch (e) {
        console.log(e);
    }

    // keyCode 229 is a key pressed during input-method composition; its Enter must not submit anything.
    document.addEventListener(
        "keydown",
        (e) => {
            if (e.keyCode === 229) {
                e.stopPropagation();
            }
        },
        true,
    );
})(isDownloadLink, getFilenameFromUrl, externalDownLoadLink, externalTargetLink, externalSelfLink, setDefaultZoom));
