// URL prompt and toast notices. The native side drives both by evaluating "showUrlModal();" and
// kespToast("...") in the page, so both live on window.
document.addEventListener("DOMContentLoaded", () => {
    const urlModal = document.createElement("div");
    urlModal.innerHTML = `
      <div id="kespUrlModal" class="kesp-modal">
        <div class="kesp-modal-container">
          <div class="kesp-modal-content">
            <label for="kespUrlInput">Enter URL to navigate anywhere</label>
            <input type="text" id="kespUrlInput" />
            <button id="kespUrlSubmit">Submit</button>
            <button id="kespUrlClose">Close</button>
          </div>
        </div>
      </div>
    `;
    document.body.appendChild(urlModal);

    // Set through innerText, which turns line breaks into <br> elements that a style element ignores:
    // every line below must stay valid CSS when glued to the next one.
    const modalStyle = document.createElement("style");
    modalStyle.innerText = `
      .kesp-modal {
        display: none;
        position: fixed;
        z-index: 1000;
        left: 0;
        top: 0;
        width: 100%;
        height: 100%;
        background-color: rgba(0, 0, 0, 0.4);
      }
      .kesp-modal-container {
        display: flex;
        align-items: center;
        justify-content: center;
        width: 100%;
        height: 100%;
      }
      .kesp-modal-content {
        background-color: #fff;
        padding: 20px;
        border-radius: 10px;
        width: 80%;
        max-width: 400px;
        font-size:14px;
        box-shadow: 0 4px 6px rgba(0, 0, 0, 0.1), 0 1px 3px rgba(0, 0, 0, 0.08);
      }
      .kesp-modal-content label {
        display: block;
        color: #11182B;
        margin-bottom: 12px;
        font-weight: bold;
      }
      .kesp-modal-content input[type="text"] {
        width: 90%;
        padding: 8px;
        border: 1px solid #ccc;
        border-radius: 4px;
        font-size: 14px;
        margin-bottom: 12px;
        outline: none;
      }
      .kesp-modal-content button {
        background: #11182B;
        color: #FFF;
        padding: 6px 14px;
        border-radius: 4px;
        cursor: pointer;
        margin-right: 4px;
        font-size:14px;
        border: 1px solid #11182B;
      }
      #kespUrlClose {
        background: #fff;
        color: #11182B;
      }
      #kespUrlInput {
        min-width: 320px;
        text-align: left;
        min-height: 30px;
      }
    `;
    document.head.appendChild(modalStyle);

    const modal = document.getElementById("kespUrlModal");
    const urlInput = document.getElementById("kespUrlInput");
    const urlSubmit = document.getElementById("kespUrlSubmit");
    const urlClose = document.getElementById("kespUrlClose");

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

    // One element per call, nothing queued: toasts shown close together simply overlap.
    function kespToast(msg) {
        const toast = document.createElement("div");
        toast.innerHTML = msg;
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
