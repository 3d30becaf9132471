// Light/dark theme: the visitor's choice wins over the system preference and
// is remembered across visits.
const storageKey = "ashgrove-theme";

function storedTheme() {
  try {
    return localStorage.getItem(storageKey);
  } catch {
    return null; // storage can be disabled; fall back to the system preference
  }
}

function apply(theme, button) {
  document.documentElement.dataset.theme = theme;
  if (button) {
    const dark = theme === "dark";
    button.setAttribute("aria-pressed", String(dark));
    button.textContent = dark ? "Light" : "Dark";
  }
}

export function setUpThemeToggle(button) {
  const prefersDark = window.matchMedia("(prefers-color-scheme: dark)").matches;
  apply(storedTheme() ?? (prefersDark ? "dark" : "light"), button);
  button?.addEventListener("click", () => {
    const next = document.documentElement.dataset.theme === "dark" ? "light" : "dark";
    apply(next, button);
    try {
      localStorage.setItem(storageKey, next);
    } catch {
      // not remembered, still applied
    }
  });
}
