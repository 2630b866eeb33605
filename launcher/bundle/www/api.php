<?php
// Placeholder for the web application: answers the launcher's readiness request and shows what
// the web server handed over. Secrets are only ever shown as SHA-256 hashes.
header('Content-Type: application/json; charset=utf-8');
header('Cache-Control: no-store');

$action = isset($_GET['action']) ? $_GET['action'] : '';
if ($action !== 'bootstrap') {
    http_response_code(404);
    echo json_encode(['error' => 'unknown action']), "\n";
    exit;
}

function hashed($name) {
    $value = getenv($name);
    return ($value === false || $value === '') ? null : hash('sha256', $value);
}

echo json_encode([
    'ok' => true,
    'data_dir' => getenv('AMB_DATA_DIR'),
    'home' => getenv('HOME'),
    'path' => getenv('PATH'),
    'mcp_token_sha256' => hashed('AMB_MCP_TOKEN'),
    'admin_password_sha256' => hashed('AMB_ADMIN_PASSWORD'),
], JSON_UNESCAPED_SLASHES), "\n";
