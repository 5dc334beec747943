// URL prompt and toast notices. The native side drives both by evaluating "showUrlModal();" and
// kespToast("...") in the page, so both live on window. Their look comes from components.css, a style sheet of the
// web view; everything here is built with DOM calls, which a page that requires Trusted Types still allows.
document.addEventListener("DOMContentLoaded", () => {
    function element(tag, attributes, ...children) {
        const made = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
        made.append(...children);
        return made;
    }

    const urlInput = element("input", { type: "text", id: "kespUrlInput" });
    const urlSubmit = element("button", { id: "kespUrlSubmit" }, "Submit");
    const urlClose = element("button", { id: "kespUrlClose" }, "Close");
    const modal = element(
        "div",
        { id: "kespUrlModal", class: "kesp-modal" },
        element(
            "div",
            { class: "kesp-modal-container" },
            element(
                "div",
                { class: "kesp-modal-content" },
                element("label", { for: "kespUrlInput" }, "Enter URL to navigate anywhere"),
                urlInput,
                urlSubmit,
                urlClose,
            ),
        ),
    );
    document.body.appendChild(element("div", {}, modal));

    // The text goes to the web view as typed, so a bare host name resolves relative to the current page.
    function handleUrlSubmit() {
        const url = urlInput.value;
        if (url) {
            window.location.href = url;
        }
    }

    urlSubmit.onclick = handleUrlSubmit;

    urlClose.onclick = () => {
        modal.style.display = "none";
    };

    urlInput.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
            handleUrlSubmit();
        }
    });

    document.addEventListener("keydown", (event) => {
        if (event.key === "Escape" && modal.style.display === "block") {
            modal.style.display = "none";
        }
    });

    window.showUrlModal = () => {
        modal.style.display = "block";
        urlInput.focus();
    };

    // A message is markup. Plain text (every notice of ours) is set as text, which touches no markup sink; markup
    // that the page's Trusted Types policy refuses is shown as the text it is.
    function setMessage(toast, msg) {
        const text = String(msg);
        if (!/[<&]/.test(text)) {
            toast.textContent = text;
            return;
        }
        try {
            toast.innerHTML = text;
        } catch (e) {
            toast.textContent = text;
        }
    }

    // One element per call, nothing queued: toasts shown close together simply overlap. The inline style is set
    // through the style object, which a content security policy without 'unsafe-inline' still allows.
    function kespToast(msg) {
        const toast = document.createElement("div");
        setMessage(toast, msg);
        toast.style.cssText =
            "max-width: 60%; min-width: 80px; padding: 0 12px; height: 32px; color: rgb(255, 255, 255); " +
            "line-height: 32px; text-align: center; border-radius: 8px; position: fixed; bottom: 24px; " +
            "right: 28px; z-index: 999999; background: rgba(0, 0, 0,.8); font-size: 13px;";
        document.body.appendChild(toast);
        setTimeout(() => {
            const fadeSeconds = 0.5;
            toast.style.transition = `transform ${fadeSeconds}s ease-in, opacity ${fadeSeconds}s ease-in`;
            toast.style.opacity = "0";
            setTimeout(() => {
                document.body.removeChild(toast);
            }, fadeSeconds * 1000);
        }, 3000);
    }

    window.kespToast = kespToast;
});
