// Small enhancements on top of a page that already reads well without them.
import { setUpThemeToggle } from "./theme.mjs";

function fillYear() {
  const year = document.getElementById("year");
  if (year) year.textContent = String(new Date().getFullYear());
}

function listItem(entry) {
  const item = document.createElement("li");
  const link = document.createElement("a");
  link.href = `projects/${entry.file.split("/").map(encodeURIComponent).join("/")}`;
  link.textContent = entry.title;
  const status = document.createElement("span");
  status.className = "status";
  status.textContent = entry.status;
  item.append(link, status);
  return item;
}

async function showCatalogue() {
  const list = document.getElementById("workshop-list");
  if (!list) return;
  try {
    const answer = await fetch("projects/catalogue.json");
    if (!answer.ok) throw new Error(`status ${answer.status}`);
    const catalogue = await answer.json();
    list.replaceChildren(...catalogue.entries.map(listItem));
  } catch (error) {
    list.replaceChildren(Object.assign(document.createElement("li"), {
      className: "placeholder",
      textContent: "The catalogue could not be loaded.",
    }));
    throw error;
  }
}

async function showResumeSize() {
  const label = document.getElementById("resume-size");
  const link = document.querySelector('a.button[href$=".pdf"]');
  if (!label || !link) return;
  const answer = await fetch(link.getAttribute("href"), { method: "HEAD" });
  const bytes = Number(answer.headers.get("Content-Length"));
  if (answer.ok && bytes > 0) {
    label.textContent = `(PDF, ${(bytes / 1024).toFixed(1)} KB)`;
  }
}

fillYear();
setUpThemeToggle(document.getElementById("theme-toggle"));
Promise.allSettled([showCatalogue(), showResumeSize()]).then((results) => {
  const failed = results.filter((r) => r.status === "rejected").length;
  document.documentElement.dataset.module = failed ? "partial" : "ready";
});
