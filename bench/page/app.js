// Builds the catalogue, the filters and the price list from the data file, as a shop page's script would.
(() => {
  const items = window.CATALOGUE || [];
  const grid = document.getElementById("grid");
  const rows = document.querySelector("#prices tbody");
  const count = document.getElementById("count");
  const search = document.getElementById("search");
  const sort = document.getElementById("sort");
  const maxPrice = document.getElementById("max-price");
  const maxPriceOut = document.getElementById("max-price-out");
  const tagList = document.getElementById("tag-list");
  const chosen = new Set();

  const money = new Intl.NumberFormat("en-GB", { style: "currency", currency: "EUR" });
  const stars = (rating) => "★".repeat(Math.round(rating)) + "☆".repeat(5 - Math.round(rating));

  function card(item) {
    const el = document.createElement("article");
    el.className = "card";
    const img = document.createElement("img");
    img.src = item.image;
    img.alt = item.name;
    img.width = 320;
    img.height = 220;
    const body = document.createElement("div");
    body.className = "body";
    body.innerHTML =
      `<span class="name"></span><span class="blurb"></span>` +
      `<span class="meta"><span class="price"></span><span class="stars" title="${item.rating}"></span></span>`;
    body.querySelector(".name").textContent = item.name;
    body.querySelector(".blurb").textContent = item.blurb;
    body.querySelector(".price").textContent = money.format(item.price);
    body.querySelector(".stars").textContent = stars(item.rating);
    if (item.stock === 0) {
      const out = document.createElement("span");
      out.className = "sold-out";
      out.textContent = "Sold out";
      body.appendChild(out);
    }
    el.append(img, body);
    return el;
  }

  function row(item) {
    const tr = document.createElement("tr");
    for (const value of [item.name, item.rating.toFixed(1), item.reviews, item.stock, money.format(item.price)]) {
      const td = document.createElement("td");
      td.textContent = value;
      tr.appendChild(td);
    }
    return tr;
  }

  const orders = {
    popular: (a, b) => b.reviews - a.reviews,
    "price-asc": (a, b) => a.price - b.price,
    "price-desc": (a, b) => b.price - a.price,
    rating: (a, b) => b.rating - a.rating,
  };

  function render() {
    const text = search.value.trim().toLowerCase();
    const limit = Number(maxPrice.value);
    const shown = items
      .filter((item) => item.price <= limit)
      .filter((item) => !text || item.name.toLowerCase().includes(text) || item.blurb.includes(text))
      .filter((item) => chosen.size === 0 || item.tags.some((tag) => chosen.has(tag)))
      .sort(orders[sort.value]);
    const cards = document.createDocumentFragment();
    shown.slice(0, 48).forEach((item) => cards.appendChild(card(item)));
    grid.replaceChildren(cards);
    const table = document.createDocumentFragment();
    shown.forEach((item) => table.appendChild(row(item)));
    rows.replaceChildren(table);
    count.textContent = `${shown.length} of ${items.length}`;
    maxPriceOut.textContent = limit;
  }

  const tags = [...new Set(items.flatMap((item) => item.tags))].sort();
  for (const tag of tags) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tag";
    button.textContent = tag;
    button.addEventListener("click", () => {
      if (chosen.has(tag)) chosen.delete(tag);
      else chosen.add(tag);
      button.classList.toggle("on");
      render();
    });
    tagList.appendChild(button);
  }
  search.addEventListener("input", render);
  sort.addEventListener("change", render);
  maxPrice.addEventListener("input", render);
  render();
})();
