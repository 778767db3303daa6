import "./app/core.js";
