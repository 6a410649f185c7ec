const status = document.getElementById("status");
if (status) status.textContent = "The application is running.";
