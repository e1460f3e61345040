# Creates Ferrovane's app registration in your Microsoft 365 organization and prints the
# two IDs for the Ferrovane setup page. Paste it into Azure Cloud Shell (Bash) while signed
# in as a Microsoft 365 admin. Permissions: Microsoft Graph, delegated: offline_access,
# User.Read and Mail.Send.
app=$(az ad app create --display-name Ferrovane --sign-in-audience AzureADMyOrg \
  --public-client-redirect-uris http://localhost:2526/auth/callback \
  --is-fallback-public-client true \
  --required-resource-accesses '[{"resourceAppId": "00000003-0000-0000-c000-000000000000",
    "resourceAccess": [{"id": "7427e0e9-2fba-42fe-b0c0-848c9e6a8182", "type": "Scope"},
                       {"id": "e1fe6dd8-ba31-4d61-89e7-88639da4683d", "type": "Scope"},
                       {"id": "e383f46e-2787-4529-855e-0e479a3ffac0", "type": "Scope"}]}]' \
  --query appId --output tsv) &&
az ad sp create --id "$app" --output none &&
tenant=$(az rest --method get --url https://graph.microsoft.com/v1.0/organization \
  --query 'value[0].id' --output tsv) &&
# Only for scans over 3 MB: also Mail.ReadWrite (remove the # at the start of the next line).
# az ad app permission add --id "$app" --api 00000003-0000-0000-c000-000000000000 --api-permissions 024d486e-b451-40bb-833d-3e66d98c5c73=Scope &&
printf '\nApplication (client) ID: %s\nDirectory (tenant) ID:   %s\nAdmin consent link:      %s\n' \
  "$app" "$tenant" "https://login.microsoftonline.com/$tenant/adminconsent?client_id=$app"
